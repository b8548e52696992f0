#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
. scripts/node-env.sh

build=${PAVOLI_TEST_BUILD_DIR:-$root/build-test}
mkdir -p "$build"
if [ ! -f "$build/deployment.env" ]; then
  # The page and the shell bake the service address in, so the test build
  # gets its own settings with a loopback port that is free now.
  port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  bash scripts/make-deployment-env.sh "$build/deployment.env" "$port"
fi
cmake -S . -B "$build" -DPAVOLI_DEPLOYMENT_ENV="$build/deployment.env" >/dev/null
cmake --build "$build" -j"$(nproc)"

export PAVOLI_BUILD_DIR="$build"
status=0
echo "== native unit tests"
(cd "$build" && ctest --output-on-failure --timeout 300) || status=1
echo "== page unit tests"
npx vitest run || status=1
# PAVOLI_TEST_LOAD runs end-to-end tests on a busy machine, as a child's
# laptop often is: one busy process per core, started and ended here, while
# the named test files run ("all" or "1": every file; a list of paths: those,
# after the others have run without the load).
load_pids=()
start_load() {
  for _ in $(seq "$(nproc)"); do
    (trap 'exit 0' TERM; while :; do :; done) &
    load_pids+=($!)
  done
  echo "   (under load: ${#load_pids[@]} busy processes)"
}
stop_load() {
  [ ${#load_pids[@]} -eq 0 ] || kill "${load_pids[@]}" 2>/dev/null || true
  wait "${load_pids[@]}" 2>/dev/null || true
  load_pids=()
}
trap stop_load EXIT
run_e2e() {
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    node --test --test-concurrency=1 --test-timeout=600000 "$@"
}
echo "== end-to-end tests"
case "${PAVOLI_TEST_LOAD:-}" in
  "" | 0) run_e2e e2e/ || status=1 ;;
  1 | all)
    start_load
    run_e2e e2e/ || status=1
    stop_load
    ;;
  *)
    read -r -a loaded <<<"$PAVOLI_TEST_LOAD"
    rest=()
    for f in e2e/*.test.mjs; do
      [[ " ${loaded[*]} " == *" $f "* ]] || rest+=("$f")
    done
    run_e2e "${rest[@]}" || status=1
    echo "== end-to-end tests under load: ${loaded[*]}"
    start_load
    run_e2e "${loaded[@]}" || status=1
    stop_load
    ;;
esac
echo "== native unit tests under ASan + UBSan + LSan"
PAVOLI_SANITIZE_TESTS=${PAVOLI_SANITIZE_TESTS:-shell_tests family_service_tests} bash scripts/sanitize-tests.sh || status=1
echo "== fuzz targets over their corpora"
bash scripts/fuzz.sh "${PAVOLI_FUZZ_SECONDS:-10}" || status=1
exit $status
