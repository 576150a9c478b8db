#!/usr/bin/env bash
# The long crash-and-resume sweep of the whole update: every file-changing operation of a full
# run is a kill point (ctest runs a spread of them), and ENOSPC and EIO are injected at a spread
# of points. Prints: points tried, families damaged, runs not resumed, results different.
# Exits non-zero when any of those figures is not 0.
#
#   scripts/kill-sweep.sh [--points N|all] [--errors N] [--taxpayers N]   (default: all, 60, 60)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/ensure-packages.sh g++ cmake ninja-build pkg-config googletest pxlib-dev
cmake --preset linux -DVELDA_WERROR=ON >/dev/null
cmake --build --preset linux -j"${VELDA_JOBS:-2}" --target update_kill_sweep >/dev/null
exec build/linux/tests/e2e_update/update_kill_sweep --points all --errors 60 --taxpayers 60 "$@"
