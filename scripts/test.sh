#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test, through the CMake presets.
#   scripts/test.sh                 normal build in build/ (preset "default")
#   scripts/test.sh asan            ASan + UBSan build in build-asan/ (preset "asan")
#   scripts/test.sh tsan            TSan build in build-tsan/, tests labelled "concurrency"
#                                   (preset "tsan")
# Environment: ZARNEVO_WERROR=ON makes every compiler warning an error (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
kind=${1:-normal}
jobs=$(nproc)
case "$kind" in
  normal) preset=default ;;
  asan|tsan) preset=$kind ;;
  *) echo "usage: scripts/test.sh [normal|asan|tsan]" >&2; exit 2 ;;
esac
cmake --preset "$preset" -DZARNEVO_WERROR="${ZARNEVO_WERROR:-OFF}" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
runner=()
if [ "$kind" = tsan ]; then
  # ThreadSanitizer needs the address layout it was built for; kernels with more mmap randomness
  # than it expects make it fail at start-up, so its tests run without address randomization.
  runner=(setarch "$(uname -m)" -R)
fi
"${runner[@]}" ctest --preset "$preset" -j "$jobs"
