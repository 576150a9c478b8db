#!/bin/sh
# Figures for the engine at scale, in a Release build of its own (build/bench): pdx_bench at
# 10,000, 100,000 and 1,000,000 records (or the sizes given, e.g. `scripts/bench.sh 10000`),
# then make_sample_db and pdxsql on the largest sample database, with their peak memory.
# Prints figures only; it never fails on a slow result.
set -eu
cd "$(dirname "$0")/.."
sizes="${1:-10000,100000,1000000}"
build=build/bench

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDA_TESTS=OFF >/dev/null
cmake --build "$build" --target pdx_bench make_sample_db pdxsql >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/pdx/pdx_bench" --sizes "$sizes" "$work/pdx_bench"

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
