#!/usr/bin/env bash
# Installs what is missing, builds everything twice (optimised, and under
# AddressSanitizer + UndefinedBehaviorSanitizer), runs every test in both
# builds, then runs the fuzz targets for a bounded time.
#
#   scripts/test.sh               everything
#   scripts/test.sh --build-only  install what is missing and build the
#                                 optimised tree build/, nothing more
#                                 (examples/run-quemon.sh starts with it)
# QM_JOBS sets the parallel jobs of builds and tests (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=false
case ${1-} in
  '') ;;
  --build-only) build_only=true ;;
  -h | --help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "test.sh: unknown argument '$1'" >&2; echo "Try 'scripts/test.sh --help'" >&2; exit 2 ;;
esac

scripts/install-deps.sh

jobs=${QM_JOBS:-$(nproc)}

echo "== optimised build =="
# The one configuration of build/: run-quemon.sh builds it through here, so
# that this command, run after it, finds nothing to rebuild.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
if $build_only; then
  exit 0
fi
echo "== style: layout and names =="
scripts/check-style.sh build
ctest --test-dir build -j"$jobs" --output-on-failure

echo "== sanitizer build =="
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure

echo "== fuzzing (clang, libFuzzer, sanitizers) =="
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DQM_FUZZ=ON -DQM_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz -L fuzz -j"$jobs" --output-on-failure
