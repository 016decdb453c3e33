#!/usr/bin/env bash
# Second half of the suite: every fuzz target for a bounded time from its
# seed corpus, then the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, no recovery). Any finding fails the run.
set -uo pipefail
cd "$(dirname "$0")/../.."
status=0

if ! scripts/build --simulated-host --sanitize --build-dir build-asan; then
  echo "sanitizer build failed" >&2
  exit 1
fi

fuzz_seconds=${TESSORIM_FUZZ_SECONDS:-20}
if [ -d build-asan/fuzz ]; then
  pids=()
  for t in build-asan/fuzz/*; do
    [ -x "$t" ] || continue
    scripts/fuzz "$(basename "$t")" "$fuzz_seconds" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Tests labelled no-sanitizer cannot run under the sanitizers; each such
# test says why beside its declaration.
(cd build-asan && ctest -j"$(nproc)" --output-on-failure --timeout 600 -LE no-sanitizer) || status=1

exit $status
