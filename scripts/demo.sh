#!/usr/bin/env bash
# Brings a freshly generated 2012-edition database to the 2013 layout and shows what changed.
#
#   scripts/demo.sh          the Linux console program; settings in a registry file
#   scripts/demo.sh --wine   the Windows x86_64 program under Wine; settings in Wine's registry
#
# Everything goes into a new temporary directory (or VELDA_DEMO_DIR), which is kept so that the
# tables can be looked at afterwards. VELDA_JOBS sets the build's parallelism (default 2).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode=linux
case "${1:-}" in
  "") ;;
  --wine) mode=wine ;;
  -h | --help)
    sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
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
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64 wine64 xvfb xauth)
fi
scripts/ensure-packages.sh "${packages[@]}"

presets="linux"
[[ $mode == wine ]] && presets="linux and win64"
echo "== Building (preset $presets)"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs" --target VeldaIB2013DBUpdate make_sample_db pdxinfo
if [[ $mode == wine ]]; then
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j "$jobs" --target VeldaIB2013DBUpdate
fi
make_sample_db="$root/build/linux/tools/make_sample_db/make_sample_db"
pdxinfo="$root/build/linux/tools/pdxinfo/pdxinfo"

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
    "$root/build/linux/app/VeldaIB2013DBUpdate" || status=$?
else
  export WINEDEBUG=-all
  wine=/usr/lib/wine/wine64
  windows_db="Z:${db//\//\\}"
  echo "== Running the update under Wine (settings in Wine's registry, database $windows_db)"
  "$wine" reg add 'HKLM\Software\Velda\V2013' /v Database /t REG_SZ /d "$windows_db" /f >/dev/null
  "$wine" reg add 'HKLM\Software\Velda\V2013' /v Tools /t REG_SZ /d "Z:${work//\//\\}\\tools" /f \
    >/dev/null
  "$wine" reg add 'HKLM\Software\Pdx\Aliases\VELDA13' /v TYPE /t REG_SZ /d STANDARD /f >/dev/null
  "$wine" reg add 'HKLM\Software\Pdx\Aliases\VELDA13' /v PATH /t REG_SZ /d "$windows_db" /f \
    >/dev/null
  program="$root/build/win64/app/VeldaIB2013DBUpdate.exe"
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
for table in "${countries[@]}"; do
  name="${table%.DB}"
  echo "-- $table before:"
  cat "$work/before/$name.records.txt"
  echo "-- $table after:"
  cat "$work/after/$name.records.txt"
  echo "-- $table changes (< deleted, > inserted):"
  diff <(sort "$work/before/$name.records.txt") <(sort "$work/after/$name.records.txt") |
    grep '^[<>]' || echo "(none)"
  echo
done
echo "The database, the settings and both snapshots are in $work"
exit "$status"
