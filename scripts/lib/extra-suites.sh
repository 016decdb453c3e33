#!/usr/bin/env bash
# Second half of the suite: every fuzz target for a bounded time from its
# seed corpus, then the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, no recovery). Any finding fails the run.
#   TESSORIM_FUZZ_SECONDS   seconds per fuzz target (default 20; 0 skips fuzzing)
set -uo pipefail
cd "$(dirname "$0")/../.."
root_dir=$(pwd)
status=0

if ! scripts/build --simulated-host --sanitize --build-dir build-asan; then
  echo "sanitizer build failed" >&2
  exit 1
fi

# Run on its own (not from scripts/test), start the database servers the
# tests use, as scripts/test does.
if [ -z "${TESSORIM_TEST_PG_URL:-}${TESSORIM_TEST_MYSQL_URL:-}" ] && [ -f scripts/lib/db-servers.sh ]; then
  # shellcheck source=/dev/null
  . scripts/lib/db-servers.sh
  db_servers_start
  trap db_servers_stop EXIT
fi

# The targets run side by side, each from its seed corpus; a failing
# input is printed and kept in build-asan/fuzz-failures/<target>/.
fuzz_seconds=${TESSORIM_FUZZ_SECONDS:-20}
rm -rf build-asan/fuzz-failures
if [ "$fuzz_seconds" != 0 ] && [ -d build-asan/fuzz ]; then
  pids=()
  for t in build-asan/fuzz/*_fuzz; do
    [ -x "$t" ] || continue
    scripts/fuzz "$(basename "$t")" "$fuzz_seconds" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  [ $status -eq 0 ] && echo "fuzzing: ${#pids[@]} targets, no finding"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1
# Leaks inside libraries we call (GLib under GMime, fontconfig) are theirs.
export LSAN_OPTIONS=suppressions=$root_dir/scripts/lib/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Tests labelled no-sanitizer cannot run under the sanitizers; each such
# test says why beside its declaration.
(cd "$root_dir/build-asan" && ctest -j"$(nproc)" --output-on-failure --timeout 600 -LE no-sanitizer) || status=1

exit $status
