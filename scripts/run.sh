#!/usr/bin/env bash
# Sets up a fresh machine, builds the release programs and runs the main job: a real recording.
# With an audio server running (a desktop), `duorec record` takes the default microphone and
# output for a short time. On a fresh or headless machine, a private PulseAudio server gets a
# virtual microphone and speakers, each playing different speech. Either way the reference
# parent shows both tracks' levels live, writes "pause", "resume" and "stop", and ffprobe then
# describes both files.
set -euo pipefail
cd "$(dirname "$0")/.."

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
  mkdir -m 700 "$work/server"
  cat > "$work/server/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/server/native
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micfeed channels=1 sink_properties=device.description=Microphone-feed
load-module module-remap-source source_name=vmic master=micfeed.monitor channels=1 source_properties=device.description=Virtual-microphone
set-default-sink speakers
set-default-source vmic
PA
  export XDG_RUNTIME_DIR="$work/server" HOME="$work/server" PULSE_RUNTIME_PATH="$work/server/runtime"
  export PULSE_SERVER="unix:$work/server/native"
  unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
  pulseaudio -n -F "$work/server/server.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no --disable-shm --log-target=file:"$work/server/log" &
  server_pid=$!
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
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
