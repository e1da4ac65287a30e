#!/usr/bin/env bash
# Sets up a fresh machine, builds the release programs and runs the main job: a real recording.
# With an audio server running (a desktop), `duorec record` takes the default microphone and
# output for a short time. On a fresh or headless machine, a private PulseAudio server gets a
# virtual microphone and speakers, each playing different speech. Either way the reference
# parent shows both tracks' levels live, writes "pause", "resume" and "stop", and ffprobe then
# describes both files.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/private-pulse.sh

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j2

work=$(mktemp -d)
server_pid=
players=()
cleanup() {
  for pid in "${players[@]}"; do kill "$pid" 2>/dev/null || true; pkill -P "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

seconds=20
if pactl info >/dev/null 2>&1; then
  echo "== recording the default microphone and output of this desktop for ${seconds} s"
else
  echo "== no audio server here: a private one with a virtual microphone and speakers"
  start_private_pulse "$work/server"
  espeak-ng -w "$work/me.wav" -v en-us "Hello, this is me speaking into the microphone. \
We are recording a meeting with two tracks, one for me and one for them."
  espeak-ng -w "$work/them.wav" -v en-gb -p 30 "And this is them, heard through the speakers. \
Every word they say goes into the other track."
  ( while true; do paplay --device=micfeed "$work/me.wav" 2>/dev/null; sleep 0.5; done ) &
  players+=($!)
  ( while true; do paplay --device=speakers "$work/them.wav" 2>/dev/null; sleep 0.3; done ) &
  players+=($!)
fi

echo "== duorec record through the reference parent: pause at 8 s, resume at 11 s, stop at ${seconds} s"
build/release/duorec/duorec-parent build/release/duorec/duorec --dir "$work/meeting" \
  --seconds "$seconds" --pause-at 8 --resume-at 11

echo "== the two files"
for track in me them; do
  ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels:format=duration \
    -of compact "$work/meeting/$track.m4a"
done
