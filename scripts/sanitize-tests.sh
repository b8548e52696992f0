#!/usr/bin/env bash
# Builds the native unit tests with AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer in a build folder of their own (build-asan/) and runs them.
# The page is taken from the test build folder (build-test/, or
# PAVOLI_TEST_BUILD_DIR) instead of being built again, so run that build first.
#
#   scripts/sanitize-tests.sh [CTEST ARGUMENTS ...]     e.g. -R Bridge
#
# PAVOLI_SANITIZE_TESTS names the test executables to build and run (default:
# "shell_tests family_service_tests").
#
# Leaks of the libraries' one-time allocations are suppressed in
# sanitizers/lsan.supp (a reason on each line); any other leak fails the test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
page_build=${PAVOLI_TEST_BUILD_DIR:-$root/build-test}
build=${PAVOLI_ASAN_BUILD_DIR:-$root/build-asan}
if [ ! -f "$page_build/page/index.html" ] || [ ! -f "$page_build/deployment.env" ]; then
  echo "sanitize-tests: build $page_build first (it provides the page and the deployment settings)" >&2
  exit 1
fi
# Set before the build too: it runs the test executables to list their tests.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/sanitizers/ubsan.supp}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPAVOLI_DEPLOYMENT_ENV="$page_build/deployment.env" -DPAVOLI_PREBUILT_PAGE="$page_build/page" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" "${launcher[@]}" >/dev/null
read -r -a targets <<<"${PAVOLI_SANITIZE_TESTS:-shell_tests family_service_tests}"
nice -n 5 cmake --build "$build" --target "${targets[@]}" -j"${PAVOLI_ASAN_JOBS:-$(nproc)}"

cd "$build"
# An executable not built is listed as "NAME_NOT_BUILT": not a test to run here.
ctest --output-on-failure --timeout 300 -E '_NOT_BUILT$' "$@"
