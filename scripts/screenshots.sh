#!/usr/bin/env bash
# Makes the documentation's pictures (docs/pictures/*.png) of the Windows program under Wine and
# Xvfb: its window, the missing-alias message and an error of the database engine. They are the
# pictures that the screen test (tests/e2e/screen_test.sh) takes of the X display while it checks
# that they show their texts and buttons, so what is documented is what that test saw.
#
# VELDA_JOBS sets the build's parallelism (default 2).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${VELDA_JOBS:-2}"
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all

scripts/ensure-packages.sh cmake ninja-build googletest g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64 wine64 fonts-wine xvfb xauth python3 netpbm

cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$jobs" --target win_driver VeldaIB2013DBUpdate
cmake -DWINE="$wine" -P cmake/wine_test_prefix.cmake
# The reg commands ran in a Wine session without a display; the program must not join it.
/usr/lib/wine/wineserver -w

xvfb-run -a -s "-screen 0 1280x1024x24" bash tests/e2e/screen_test.sh "$wine" \
  build/win64/tests/e2e/win_driver.exe build/win64/app/VeldaIB2013DBUpdate.exe docs/pictures
ls docs/pictures/*.png
