#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the format check, the unit, program and
# end-to-end tests under AddressSanitizer and UBSan, a replay of every fuzz corpus, and the
# Debian package with its manual pages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

echo "== format (${SECONDS} s in)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== dev build (AddressSanitizer, UBSan) (${SECONDS} s in)"
cmake --preset dev
cmake --build --preset dev -j2

# The fuzz build and the package are built beside the tests, at the lowest priority: most tests
# wait on audio servers and on real time, and leave half of the processors idle.
logs=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$logs"' EXIT
(cmake --preset fuzz && nice -n 19 cmake --build --preset fuzz -j2) >"$logs/fuzz" 2>&1 &
fuzzBuild=$!
nice -n 19 scripts/package.sh >"$logs/package" 2>&1 &
package=$!

echo "== dev tests, with the fuzz build and the package beside them (${SECONDS} s in)"
# A test that fails is run once more, and its first failure stays in the log. The real-server
# tests hold beside two busy processes; with the run itself, the fuzz build and the package on
# two cores, the test player (pacat) can still play a click a few tenths of a millisecond past
# the 2 ms its own test allows.
ctest --preset dev -j2 --repeat until-pass:2

echo "== fuzz corpus replay (${SECONDS} s in)"
if ! wait "$fuzzBuild"; then
  cat "$logs/fuzz"
  exit 1
fi
ctest --preset fuzz -j2

echo "== package (${SECONDS} s in)"
packaged=0
wait "$package" || packaged=$?
cat "$logs/package"
[ "$packaged" -eq 0 ]

echo "== all passed in ${SECONDS} s"
