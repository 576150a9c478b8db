#!/usr/bin/env bash
# Brings a freshly generated 2012-edition database to the 2013 layout and shows what changed.
#
#   scripts/demo.sh          the Linux console program; settings in a registry file
#   scripts/demo.sh --wine   the Windows x86_64 program under Wine; settings in Wine's registry
#
# Everything goes into a new temporary directory (or VELDA_DEMO_DIR), which is kept so that the
# tables can be looked at afterwards. VELDA_JOBS sets the build's parallelism (default 2);
# VELDA_LINUX_BUILD and VELDA_WIN64_BUILD choose other build directories than build/<preset>.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode=linux
case "${1:-}" in
  "") ;;
  --wine) mode=wine ;;
  -h | --help)
    sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "demo.sh: unknown argument $1 (try --help)" >&2
    exit 2
    ;;
esac
jobs="${VELDA_JOBS:-2}"
cd "$root"

packages=(g++ cmake ninja-build pkg-config googletest diffutils)
if [[ $mode == wine ]]; then
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64 wine64 fonts-wine xvfb xauth)
fi
scripts/ensure-packages.sh "${packages[@]}"

presets="linux"
[[ $mode == wine ]] && presets="linux and win64"
echo "== Building (preset $presets)"
linux_build="$(realpath -m "${VELDA_LINUX_BUILD:-build/linux}")"
win64_build="$(realpath -m "${VELDA_WIN64_BUILD:-build/win64}")"
cmake --preset linux -B "$linux_build" >/dev/null
cmake --build "$linux_build" -j "$jobs" --target VeldaIB2013DBUpdate make_sample_db pdxinfo
if [[ $mode == wine ]]; then
  cmake --preset win64 -B "$win64_build" >/dev/null
  cmake --build "$win64_build" -j "$jobs" --target VeldaIB2013DBUpdate
fi
make_sample_db="$linux_build/tools/make_sample_db/make_sample_db"
pdxinfo="$linux_build/tools/pdxinfo/pdxinfo"

work="${VELDA_DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/velda-demo.XXXXXX")}"
mkdir -p "$work"
db="$work/database"
echo
echo "== A 2012-edition database in $db"
"$make_sample_db" "$db"

tables=(Mailbox.DB Belplichtige.DB Consulent.DB Kinderen.DB Winst_Vragen.DB
  PGA_AlimentatieAlg.DB Landcodes.DB LandcodesBronh.DB)
countries=(Landcodes.DB LandcodesBronh.DB)

# Writes what pdxinfo says about every table into $work/<label>/.
snapshot() {
  mkdir -p "$work/$1"
  for table in "${tables[@]}"; do
    "$pdxinfo" "$db/$table" >"$work/$1/${table%.DB}.txt"
  done
  for table in "${countries[@]}"; do
    "$pdxinfo" --records "$db/$table" >"$work/$1/${table%.DB}.records.txt"
  done
}
snapshot before

echo
status=0
if [[ $mode == linux ]]; then
  registry="$work/registry.reg"
  cat >"$registry" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Velda\\V2013]
"Database"="$db"
"Tools"="$work/tools"

[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\VELDA13]
"TYPE"="STANDARD"
"PATH"="$db"
EOF
  echo "== Running the update (settings in $registry)"
  VELDA_REGISTRY_FILE="$registry" XDG_DATA_HOME="$work/appdata" \
    "$linux_build/app/VeldaIB2013DBUpdate" || status=$?
else
  export WINEDEBUG=-all
  wine=/usr/lib/wine/wine64
  windows_db="Z:${db//\//\\}"
  echo "== Running the update under Wine (settings in Wine's registry, database $windows_db)"
  # Wine's own fonts, so that the window looks as it was laid out.
  cmake -DWINE="$wine" -P cmake/wine_test_prefix.cmake
  "$wine" reg add 'HKLM\Software\Velda\V2013' /v Database /t REG_SZ /d "$windows_db" /f >/dev/null
  "$wine" reg add 'HKLM\Software\Velda\V2013' /v Tools /t REG_SZ /d "Z:${work//\//\\}\\tools" /f \
    >/dev/null
  "$wine" reg add 'HKLM\Software\Pdx\Aliases\VELDA13' /v TYPE /t REG_SZ /d STANDARD /f >/dev/null
  "$wine" reg add 'HKLM\Software\Pdx\Aliases\VELDA13' /v PATH /t REG_SZ /d "$windows_db" /f \
    >/dev/null
  # The reg commands started a Wine session without a display; the program must not join it,
  # or its window cannot be created. A session left behind (a test run's keeps its services up)
  # may never end by itself: it is stopped after a minute.
  if ! timeout 60 /usr/lib/wine/wineserver -w; then
    echo "== The Wine session of this prefix did not end within a minute; stopping it"
    /usr/lib/wine/wineserver -k || true
  fi
  program="$win64_build/app/VeldaIB2013DBUpdate.exe"
  # The window needs a display; after an error it stays open until it is closed.
  if [[ -n ${DISPLAY:-} ]]; then
    timeout 600 "$wine" "$program" || status=$?
  else
    timeout 600 xvfb-run -a "$wine" "$program" || status=$?
  fi
fi
echo "exit status: $status"
snapshot after

echo
echo "== Table structures: what changed (- before, + after)"
for table in "${tables[@]}"; do
  name="${table%.DB}"
  if ! cmp -s "$work/before/$name.txt" "$work/after/$name.txt"; then
    echo "-- $table"
    diff -u "$work/before/$name.txt" "$work/after/$name.txt" | tail -n +3 | grep '^[-+]' || true
  fi
done

echo
echo "== Country lists before and after"
# pdxinfo prints a record as "CODE | name".
records() { grep ' | ' "$work/$1/${2%.DB}.records.txt" || true; }
for table in "${countries[@]}"; do
  for when in before after; do
    echo "-- $table $when: $(records "$when" "$table" | wc -l) countries"
    records "$when" "$table" | sed 's/ | / /' | paste -s -d ';' | sed 's/;/; /g' |
      fold -s -w 100 | sed 's/^/   /'
  done
  echo "-- $table changes:"
  changes="$( { diff <(records before "$table" | sort) <(records after "$table" | sort) || true; } |
    sed -n 's/^< /   deleted  /p; s/^> /   inserted /p')"
  echo "${changes:-   (none)}"
  echo
done
echo "The database, the settings and both snapshots are in $work"
exit "$status"
