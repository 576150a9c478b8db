#!/usr/bin/env bash
# The whole power-loss sweep of the engine: every kind of change (in place and switched in) cut
# by power at each of its file operations, each cut rebuilt as the disk may hold it (unsynced
# writes, renames, creations and removals lost or kept in many mixes), and the recovering open
# cut at each of its operations too; each state of a change in place is also read as a reader
# that ignores the journal reads it. ctest runs a slice of it (pdx_power_loss_tests). Prints per
# change and in total: cuts, states checked, bad states, states read and torn; exits non-zero when
# any state is bad or torn.
#
#   scripts/power-loss-sweep.sh [--mixes N] [--exhaustive N] [--recovery-mixes N] [--seed N]
#                               [--change NAME]...     (defaults: 32, 12, 4, 1; every change)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/ensure-packages.sh g++ cmake ninja-build pkg-config googletest pxlib-dev
cmake --preset linux -DVELDA_WERROR=ON >/dev/null
cmake --build --preset linux -j"${VELDA_JOBS:-2}" --target pdx_power_loss_sweep >/dev/null
exec build/linux/pdx/pdx_power_loss_sweep --stride 1 --mixes 32 --exhaustive 12 \
  --recovery-stride 1 --recovery-mixes 4 "$@"
