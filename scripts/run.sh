#!/usr/bin/env bash
# Sets up a fresh machine, builds the release programs and runs the main job. Until the
# recorder records, the job shows what the programs do today: the command line's answer and
# the frame codec's speed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j2

echo "== duorec without a command"
status=0
build/release/duorec/duorec || status=$?
echo "exit status $status"

echo "== frame codec"
build/release/bench/bench_duorec_frames --benchmark_min_time=0.2
