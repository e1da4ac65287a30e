#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the format check, the unit, program and
# end-to-end tests under AddressSanitizer and UBSan, a replay of every fuzz corpus, and the
# Debian package with its manual pages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

echo "== format (${SECONDS} s in)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== dev build (AddressSanitizer, UBSan) and tests (${SECONDS} s in)"
cmake --preset dev
cmake --build --preset dev -j2
echo "== dev tests (${SECONDS} s in)"
ctest --preset dev -j2

echo "== fuzz corpus replay (${SECONDS} s in)"
cmake --preset fuzz
cmake --build --preset fuzz -j2
ctest --preset fuzz -j2

echo "== package (${SECONDS} s in)"
scripts/package.sh
echo "== all passed in ${SECONDS} s"
