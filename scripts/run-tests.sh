#!/usr/bin/env bash
# Runs a build tree's tests once (no retries), then lists every skip with its
# reason and ends with a summary line (scripts/test-report.py). In CI (CI=true)
# or with TARNWELD_STRICT_SKIPS=1, a skip that tests/allowed-skips.txt does not
# name fails the run, as a failed test does.
#
#   scripts/run-tests.sh BUILD_DIR [ctest arguments...]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
shift
results="$build/test-results"
rm -rf "$results"
mkdir -p "$results/gtest"

strict=()
if [ "${CI:-}" = true ] || [ "${TARNWELD_STRICT_SKIPS:-}" = 1 ]; then
  strict=(--strict)
fi

(cd "$build" && GTEST_OUTPUT="xml:$results/gtest/" ctest "$@" --output-junit "$results/ctest.xml")
tests=$?
/usr/bin/python3 "$root/scripts/test-report.py" --ctest-junit "$results/ctest.xml" --gtest-dir "$results/gtest" \
  --allowed "$root/tests/allowed-skips.txt" "${strict[@]}"
skips=$?
if [ "$tests" -ne 0 ]; then
  exit "$tests"
fi
exit "$skips"
