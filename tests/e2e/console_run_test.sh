#!/bin/sh
# A real console run of the Linux program on a registry file: the missing-alias check, a run
# whose engine error (an alias directory that does not exist) takes the error display, and, given
# the sample generator, two complete runs on a generated database.
# Usage: console_run_test.sh PROGRAM [MAKE_SAMPLE_DB]
# VELDA_EMULATOR, when set, runs both programs (a build for another machine, under qemu-user).
set -u
program=$1
make_sample_db=${2:-}
emulator=${VELDA_EMULATOR:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

export VELDA_REGISTRY_FILE="$work/registry.reg"
export XDG_DATA_HOME="$work/appdata"
mkdir -p "$work/db"
: > "$work/db/Belplichtige.DB"

# 1. No alias: the window's texts on stdout, the message on stderr, status 1, about a second.
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Velda\\V2013]\r\n"Tools"="C:\\\\Velda\\\\Tools"\r\n' \
  > "$VELDA_REGISTRY_FILE"
start=$(date +%s%N)
$emulator "$program" > "$work/out" 2> "$work/err"
status=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$status" -eq 1 ] || fail "missing alias: status $status, expected 1"
[ "$elapsed_ms" -ge 900 ] || fail "the run began after ${elapsed_ms} ms, expected about 1000"
cat > "$work/expected_out" <<'TEXT'
Velda IB 2013 Database update
  Er wordt nu gechecked of de
  Velda IB 2013 Database
  uitgebreid moet worden
  Een moment geduld aub...
  Breek dit proces niet af !!!
  Als dit proces afgebroken wordt,
  dan crasht de Database !
TEXT
cat > "$work/expected_err" <<'TEXT'
Error
Er kan niet gecontroleerd worden of de Velda IB 2013 Database uitgebreid moet worden.
De alias die nodig is voor toegang tot de Database is niet gevonden.

Gebruik het programma "VeldaIB2013Alias.exe" om de alias aan te maken.
Het programma bevindt zich in de map: C:\Velda\Tools
Start vervolgens, in dezelfde map, dit programma opnieuw: "VeldaIB2013DBUpdate.exe".
TEXT
diff -u "$work/expected_out" "$work/out" || fail "window texts"
diff -u "$work/expected_err" "$work/err" || fail "missing-alias message"

# 2. An alias whose directory is missing: the engine refuses it; the error display, status 1.
cat > "$VELDA_REGISTRY_FILE" <<EOF2
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\VELDA13]
"TYPE"="STANDARD"
"PATH"="$work/gone"

[HKEY_LOCAL_MACHINE\\Software\\Velda\\V2013]
"Database"="$work/db"
EOF2
$emulator "$program" > "$work/out" 2> "$work/err"
status=$?
[ "$status" -eq 1 ] || fail "engine error: status $status, expected 1"
head -n 1 "$work/err" | grep -qx 'Velda IB 2013 DB Update' || fail "error display caption: $(cat "$work/err")"
grep -q "$work/gone" "$work/err" || fail "the error names the directory: $(cat "$work/err")"
[ -d "$work/appdata" ] && fail "private directory made before the alias directory was accepted"

# 3. A complete run, then a second one on the updated database: status 0, nothing on stderr.
if [ -n "$make_sample_db" ]; then
  $emulator "$make_sample_db" --taxpayers 50 "$work/full" > /dev/null || fail "make_sample_db"
  cat > "$VELDA_REGISTRY_FILE" <<EOF3
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\VELDA13]
"TYPE"="STANDARD"
"PATH"="$work/full"

[HKEY_LOCAL_MACHINE\\Software\\Velda\\V2013]
"Database"="$work/full"
EOF3
  for run in 1 2; do
    $emulator "$program" > "$work/out" 2> "$work/err"
    status=$?
    [ "$status" -eq 0 ] || fail "complete run $run: status $status: $(cat "$work/err")"
    [ -s "$work/err" ] && fail "complete run $run wrote to stderr: $(cat "$work/err")"
  done
  [ -d "$work/appdata/Velda/V2013" ] || fail "no private directory after a complete run"
fi
echo "console run: ok"
