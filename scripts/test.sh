#!/usr/bin/env bash
# Builds the presets linux, linux32, win64 and win32 with warnings as errors and runs every test:
# the Linux build natively, the 32-bit Linux build under qemu-i386 (all but the tests labelled
# no_qemu, see cmake/no_qemu.cmake), the Windows x86_64 build under Wine and Xvfb. The end-to-end
# tests of the whole program are ctest tests of these builds. Exits non-zero when any step fails.
#
# VELDA_JOBS sets the parallelism (default 2). Logs go to build/test-logs/.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${VELDA_JOBS:-2}"
logs="$root/build/test-logs"
mkdir -p "$logs"
rm -f "$logs"/*.log
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all

scripts/ensure-packages.sh g++ cmake ninja-build pkg-config googletest \
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64 \
  wine64 fonts-wine xvfb xauth xdotool python3 netpbm pxlib-dev libsqlite3-dev sqlite3 \
  g++-i686-linux-gnu qemu-user || exit 1

failed=()
built=()

# step NAME COMMAND...: runs the command with its output in build/test-logs/NAME.log, shown only
# when it fails.
step() {
  local name="$1"
  shift
  local started=$SECONDS
  echo "== $name"
  if "$@" >"$logs/$name.log" 2>&1; then
    echo "   ok ($((SECONDS - started)) s)"
    return 0
  fi
  echo "   FAILED ($((SECONDS - started)) s); the end of $logs/$name.log:"
  tail -n 60 "$logs/$name.log" | sed 's/^/   | /'
  failed+=("$name")
  return 1
}

for preset in linux linux32 win64 win32; do
  step "configure-$preset" cmake --preset "$preset" -DVELDA_WERROR=ON &&
    step "build-$preset" cmake --build --preset "$preset" -j "$jobs" &&
    built+=("$preset")
done

is_built() { [[ " ${built[*]} " == *" $1 "* ]]; }

# The Linux tests read the Windows program files too (their version record and export), so they
# run after all three builds.
if is_built linux; then
  step ctest-linux ctest --preset linux -j "$jobs"
fi
# The word size the program ships in: the engine, the tools and the program as 32-bit code.
if is_built linux32; then
  step ctest-linux32 ctest --preset linux32 -j "$jobs"
fi

if is_built win64; then
  # The first start of Wine creates its prefix, which takes a while; a server kept alive for the
  # whole run spares every test binary its start-up.
  step wine-prefix xvfb-run -a "$wine" cmd /c exit
  # Wine's fonts in the prefix, and a test that crashes must fail at once, not wait in Wine's crash
  # debugger (ctest does the same before its Windows tests, for runs by hand).
  step wine-test-prefix xvfb-run -a cmake -DWINE="$wine" -P cmake/wine_test_prefix.cmake
  # Bounded: a server left behind by another session must not hold the run.
  timeout 60 /usr/lib/wine/wineserver -w || /usr/lib/wine/wineserver -k || true
  /usr/lib/wine/wineserver -p 120 >/dev/null 2>&1 || true
  step ctest-win64 xvfb-run -a ctest --preset win64 -j "$jobs"
fi

echo
echo "== Summary"
for log in ctest-linux ctest-linux32 ctest-win64; do
  if [[ -f $logs/$log.log ]]; then
    echo "-- $log"
    grep -E 'tests passed|tests failed|The following tests|^[[:space:]]+[0-9]+ - |Total Test time' \
      "$logs/$log.log" | sed 's/^/   /'
  fi
done
for preset in linux linux32 win64 win32; do
  is_built "$preset" || echo "-- $preset: not built"
done
if ((${#failed[@]} > 0)); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All steps passed."
