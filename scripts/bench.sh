#!/bin/sh
# Figures for the engine at scale, in a Release build of its own (build/bench): pdx_bench at
# 10,000, 100,000 and 1,000,000 records (or the sizes given, e.g. `scripts/bench.sh 10000`),
# then make_sample_db and pdxsql on the largest sample database, with their peak memory, and
# pdxexport of a million records against the engine's full scan.
# Prints figures only; it never fails on a slow result.
set -eu
cd "$(dirname "$0")/.."
sizes="${1:-10000,100000,1000000}"
build=build/bench

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDA_TESTS=OFF >/dev/null
cmake --build "$build" --target pdx_bench file_sum_bench pdxrepair_bench make_sample_db pdxsql \
  VeldaIB2013DBUpdate update_bench export_bench pdxexport >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/pdx/pdx_bench" --sizes "$sizes" "$work/pdx_bench"

# The switch journal's file sum, which every rewritten byte passes through.
"$build/pdx/file_sum_bench"

# A repair of a million-record table with a zeroed block and a cut link.
"$build/tools/pdxrepair/pdxrepair_bench" 1000000 "$work/pdxrepair_bench"

# Each export format of a million-record table against the engine's full scan of it.
"$build/tools/pdxexport/export_bench" 1000000 "$work/export_bench"

# Wall time and peak memory of a command, from GNU time when it is there.
measure() {
  what=$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "  $what: %e s, peak memory %M KB" "$@" >/dev/null
  else
    start=$(date +%s.%N)
    "$@" >/dev/null
    echo "  $what: $(echo "$(date +%s.%N) - $start" | bc) s"
  fi
}

echo "sample database of 100000 taxpayers"
measure "make_sample_db --taxpayers 100000" \
  "$build/tools/make_sample_db/make_sample_db" --taxpayers 100000 "$work/sample"
db="$work/sample/Belplichtige.DB"
echo "  (Belplichtige.DB $(($(wc -c <"$db") / 1048576)) MB)"
measure "cat Belplichtige.DB (baseline)" cat "$db"
measure "pdxsql SELECT * FROM Belplichtige.DB" \
  "$build/tools/pdxsql/pdxsql" "$work/sample" 'SELECT * FROM "Belplichtige.DB"'

# The whole update, as a user starts it, on a copy of the sample database written to disk first.
echo "the whole update on the database of 100000 taxpayers"
update="$work/update"
mkdir -p "$update"
cat >"$update/registry.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Velda\\V2013]
"Database"="$update/db"
"Tools"="$update/tools"

[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\VELDA13]
"TYPE"="STANDARD"
"PATH"="$update/db"
EOF
fresh_copy() {
  rm -rf "$update/db"
  cp -r "$work/sample" "$update/db"
  sync
}
fresh_copy
echo "  (database $(du -sm "$update/db" | cut -f1) MB before)"
# The shell's I/O figures take in those of the program once it has ended.
VELDA_REGISTRY_FILE="$update/registry.reg" XDG_DATA_HOME="$update/appdata" \
  /usr/bin/time -f "%e %M" -o "$update/time" \
  sh -c '"$1" >/dev/null; status=$?; grep "^wchar" /proc/$$/io >"$2"; exit $status' \
  sh "$build/app/VeldaIB2013DBUpdate" "$update/io" || echo "  (the update failed)"
read -r seconds peak <"$update/time"
written=$(awk '{ print $2 }' "$update/io")
result=$(du -sm "$update/db" | cut -f1)
# cp + fsync of the result, the best of three.
copy=
for _ in 1 2 3; do
  rm -rf "$update/copy"
  start=$(date +%s.%N)
  cp -r "$update/db" "$update/copy"
  sync "$update/copy"/*
  took=$(echo "$(date +%s.%N) - $start" | bc)
  if [ -z "$copy" ] || [ "$(echo "$took < $copy" | bc)" = 1 ]; then copy=$took; fi
done
rm -rf "$update/copy"
echo "  cp + fsync of the result (baseline): $copy s (database $result MB after)"
echo "  the update: $seconds s = $(echo "scale=2; $seconds / $copy" | bc)x cp," \
  "wrote $((written / 1048576)) MB ($(echo "scale=2; $written / 1048576 / $result" | bc)x the" \
  "result), peak memory $((peak / 1024)) MB"
# The window counts down one second before it starts the run, however large the database.
run=$(echo "$seconds - 1" | bc)
echo "  the run after the window's 1 s countdown: $run s = $(echo "scale=2; $run / $copy" | bc)x cp"

# Where the time and the writes go: the same update, step by step.
fresh_copy
"$build/update/update_bench" "$update/db"
