#!/usr/bin/env bash
# Sets up a fresh machine, builds the release programs and runs the main job. Until the
# recorder records from devices, the job drives the track writer the way a recording does:
# two generated voices go through `duorec writer-probe` into HE-AAC files, which ffprobe then
# describes; the frame codec's speed closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== duorec without a command"
status=0
build/release/duorec/duorec || status=$?
echo "exit status $status"

echo "== two tracks through the writer"
ffmpeg -v error -f lavfi -i "sine=frequency=220:duration=3" -ar 44100 "$work/me.wav"
ffmpeg -v error -f lavfi -i "sine=frequency=330:duration=2.5" -ac 2 "$work/them.flac"
echo finish | HALVEX_DUOREC_TEST=1 build/release/duorec/duorec writer-probe \
  --dir "$work/out" --me "$work/me.wav" --them "$work/them.flac"
echo
for track in me them; do
  ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels:format=duration \
    -of compact "$work/out/$track.m4a"
done

echo "== frame codec"
build/release/bench/bench_duorec_frames --benchmark_min_time=0.2
