#!/usr/bin/env bash
# screen_test.sh WINE WIN_DRIVER PROGRAM [PICTURES_DIR]
#
# What the X display shows of the Windows program under Wine: the missing-alias message, an error
# of the database engine and the main window, each read back from the screen (one GetImage of the
# root window, screen_grab.py) while it is open. A message box must not be a black rectangle, and
# must show its text and its OK button; every label of the main window must be drawn. Where the
# driver says the parts are, this script counts the pixels that stand out from their
# surroundings; it compares no pixels with a stored picture. With PICTURES_DIR the pictures are
# kept there as PNG files.
# Places are passed as four words on purpose: several expansions below stay unquoted.
# shellcheck disable=SC2086
set -euo pipefail

wine="$1" driver="$2" program="$3" pictures="${4:-}"
if [[ -z ${DISPLAY:-} ]]; then
  echo "screen_test: no X display; run under xvfb-run" >&2
  exit 1
fi
for tool in python3 pnmcut ppmhist pnmtopng; do
  command -v "$tool" >/dev/null || {
    echo "screen_test: $tool is missing (Debian packages python3, netpbm)" >&2
    exit 1
  }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velda-screen.XXXXXX")"
driver_pid=
cleanup() {
  if [[ -n $driver_pid ]]; then
    kill "$driver_pid" 2>/dev/null
    "$wine" taskkill /f /im "$(basename "$program")" >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT
windows() { local p="$1"; echo "Z:${p//\//\\}"; }

velda_key='HKLM\Software\Velda\V2013'
alias_key='HKLM\Software\Pdx\Aliases\VELDA13'
reg() { "$wine" reg "$@" >/dev/null 2>&1; }
reset_registry() {
  reg delete "$velda_key" /f || true
  reg delete "$alias_key" /f || true
}
# Without a window manager, unmanaged windows do not wait for one when they go away.
reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# start NAME STEP...: runs the program under the driver in the background, output in NAME.out
# (Wine's console ends its lines with CR LF).
start() {
  local name="$1"
  shift
  "$wine" "$driver" --timeout 60 "$(windows "$program")" -- "$@" >"$work/$name.out" 2>&1 &
  driver_pid=$!
}
said() { tr -d '\r' <"$work/$1.out"; }

# await NAME KEY: waits until the driver has printed KEY; prints its value.
await() {
  local key="$2"
  for _ in $(seq 1200); do
    if said "$1" | grep -q "^$key "; then
      said "$1" | grep "^$key " | tail -n 1 | cut -d' ' -f2-
      return 0
    fi
    if ! kill -0 "$driver_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "screen_test: the driver never printed $key; it said:" >&2
  said "$1" | sed 's/^/  | /' >&2
  return 1
}

# finish HOLD RUN: lets the driver of run RUN go on past HOLD and checks that it ended well.
finish() {
  touch "$work/$1.taken"
  local status=0
  wait "$driver_pid" || status=$?
  driver_pid=
  ((status == 0)) || fail "$2: the driver ended with $status: $(said "$2" | tr '\n' ' ')"
}

grab="$(dirname "${BASH_SOURCE[0]}")/screen_grab.py"
screen() { python3 "$grab" >"$work/screen.ppm"; }

# area LEFT TOP RIGHT BOTTOM [INSET]: the part of the screen picture, as pnmcut arguments.
area() {
  local inset="${5:-0}"
  echo "-left $(($1 + inset)) -top $(($2 + inset)) -width $(($3 - $1 - 2 * inset))" \
    "-height $(($4 - $2 - 2 * inset))"
}
# marks AREA...: how many pixels of the area differ from its commonest colour.
marks() {
  # shellcheck disable=SC2046
  pnmcut $(area "$@") "$work/screen.ppm" | ppmhist -noheader |
    awk '{ all += $5; if ($5 > most) most = $5 } END { print all - most }'
}
# black_percent AREA...: the share of pure black pixels, in per cent.
black_percent() {
  # shellcheck disable=SC2046
  pnmcut $(area "$@") "$work/screen.ppm" | ppmhist -noheader |
    awk '{ all += $5; if ($1 == 0 && $2 == 0 && $3 == 0) black += $5 }
         END { print int(100 * black / all) }'
}
keep() {
  [[ -n $pictures ]] || return 0
  mkdir -p "$pictures"
  # shellcheck disable=SC2046
  pnmcut $(area "$@") "$work/screen.ppm" | pnmtopng -compression 9 2>/dev/null >"$pictures/$name.png"
}

# check_box NAME: the message box the driver holds open, as the screen shows it.
check_box() {
  local name="$1" box text ok text_value visible
  box=$(await "$name" dialog.place) || return 1
  text=$(await "$name" dialog.text.place) || return 1
  ok=$(await "$name" dialog.ok.place) || return 1
  text_value=$(await "$name" dialog.text) || return 1
  # A few pixels for every character of the text, and for the word OK.
  visible=$(printf '%s' "$text_value" | sed 's/\\n//g' | tr -d ' ' | wc -c)
  local black text_marks ok_marks
  for _ in $(seq 20); do  # until it has been drawn, for at most two seconds
    screen
    black=$(black_percent $box)
    text_marks=$(marks $text)
    ok_marks=$(marks $ok 4)
    ((black < 20 && text_marks >= 3 * visible && ok_marks >= 6)) && break
    sleep 0.1
  done
  echo "$name: box at $box: ${black}% black; text at $text: $text_marks pixels for" \
    "$visible characters; OK at $ok: $ok_marks pixels"
  ((black < 20)) || fail "$name: ${black}% of the box is black"
  ((text_marks >= 3 * visible)) || fail "$name: its text is not drawn ($text_marks pixels)"
  ((ok_marks >= 6)) || fail "$name: its OK button is not drawn ($ok_marks pixels)"
  keep $box
}

# The missing-alias message, about a second after the window.
reset_registry
reg add "$velda_key" /v Tools /t REG_SZ /d 'C:\Velda IB 2013\Tools' /f
name="missing-alias"
start $name dialog-hold "$(windows "$work/$name.taken")" exit
check_box $name
finish $name $name

# An engine error: the alias names a directory that is not there. The window stays open.
mkdir -p "$work/database"
printf '\0' >"$work/database/Belplichtige.DB"
reg add "$velda_key" /v Database /t REG_SZ /d "$(windows "$work/database")" /f
reg add "$alias_key" /v TYPE /t REG_SZ /d STANDARD /f
reg add "$alias_key" /v PATH /t REG_SZ /d "$(windows "$work/no-such-directory")" /f
name="engine-error"
start $name dialog-hold "$(windows "$work/$name.taken")" \
  window TFormVeldaIB20xxDBUpdate hold "$(windows "$work/main-window.taken")" close exit
check_box $name
touch "$work/$name.taken"

name="main-window"
if window=$(await engine-error window.place); then
  mapfile -t labels < <(said engine-error | grep '^child.place ' | cut -d' ' -f2-)
  for _ in $(seq 20); do
    screen
    missing=()
    for label in "${labels[@]}"; do
      (($(marks $label) >= 40)) || missing+=("$label")
    done
    ((${#missing[@]} == 0)) && break
    sleep 0.1
  done
  black=$(black_percent $window)
  echo "$name: window at $window: ${black}% black; ${#labels[@]} labels," \
    "${#missing[@]} not drawn"
  ((${#labels[@]} == 7)) || fail "$name: ${#labels[@]} labels instead of 7"
  ((${#missing[@]} == 0)) || fail "$name: labels not drawn at: ${missing[*]}"
  ((black < 20)) || fail "$name: ${black}% of the window is black"
  keep $window
else
  fail "$name: not shown"
fi
finish $name engine-error
reset_registry

if ((failures > 0)); then
  echo "$failures failed, 0 passed"
  exit 1
fi
echo "All pictures show their texts and buttons."
