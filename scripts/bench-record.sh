#!/usr/bin/env bash
# Measures `duorec record` on this machine (release build):
# - CPU: against a private PulseAudio server with speech playing into a virtual microphone and
#   into the speakers, it records for N minutes beside ffmpeg capturing the same two sources into
#   two AAC files; then the codec work alone (two HE-AAC encoders and the two 16 kHz resamplers)
#   runs on the same amount of audio. Each figure is the CPU time (user + system) of that
#   process per recorded minute: duorec's and ffmpeg's from wait4 when they end, the floor's from
#   its own rusage.
# - Memory: resident memory after 1, 10, 30 and 60 minutes of a recording on the simulated
#   server with the real track files.
# - Latency: from a click played to the frame that carries it, on private PulseAudio and
#   PipeWire servers.
# - Alignment: a click every 10 s into the microphone and the speakers for N minutes, on private
#   PulseAudio, PipeWire 0.3.65 and PipeWire 1.4 servers at once; how far each track's clicks
#   move in the files, and how far apart the two tracks are, against the servers' own timing.
#
# - CPU on PipeWire: against a private PipeWire 0.3.65, with nothing and with three players on the
#   speakers, `duorec record` (in PipeWire's graph) beside its floor (two bare pw-record captures
#   of the same nodes, plus the codec work above) and beside ffmpeg capturing the same two sources
#   through the PulseAudio service; N minutes each.
#
#   scripts/bench-record.sh [--minutes N]     (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/private-pulse.sh
. scripts/private-pipewire.sh

minutes=5
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    *) echo "usage: scripts/bench-record.sh [--minutes N]" >&2; exit 2 ;;
  esac
done
seconds=$((minutes * 60))

work=$(mktemp -d)
server_pid=
server_pids=()
players=()
alignment_jobs=()
cleanup() {
  for pid in "${players[@]}" "${alignment_jobs[@]}"; do kill "$pid" 2> /dev/null || true; done
  if [ -n "$server_pid" ]; then kill "$server_pid" 2> /dev/null || true; wait "$server_pid" 2> /dev/null || true; fi
  for pid in "${server_pids[@]}"; do kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Quiet steps that say everything when they fail.
quietly() { "$@" > "$work/step.log" 2>&1 || { cat "$work/step.log" >&2; echo "failed: $*" >&2; exit 1; }; }

quietly scripts/install-deps.sh
build=build/release
# Builds share this machine's two cores with other work: one at a time.
if [ ! -f "$build/CMakeCache.txt" ]; then
  quietly flock /tmp/halvex-build.lock cmake --preset release
fi
quietly flock /tmp/halvex-build.lock cmake --build "$build" --target duorec \
  bench_duorec_record_reader bench_duorec_record_floor bench_duorec_record_memory \
  bench_duorec_record_latency bench_duorec_record_alignment
duorec=$build/duorec/duorec
bench=$build/bench

# A private PulseAudio server: a virtual microphone "vmic" fed by the sink "micfeed", and the
# speakers. The clients below reach it through PULSE_SERVER.
start_private_pulse "$work/server"

# Speech on both sides for the whole run, each from one long-lived stream as a meeting
# application would play it.
espeak-ng -w "$work/me-once.wav" -v en-us "Hello, this is me speaking into the microphone. \
We are recording a meeting with two tracks, one for me and one for them."
espeak-ng -w "$work/them-once.wav" -v en-gb -p 30 "And this is them, heard through the speakers. \
Every word they say goes into the other track."
for side in me them; do
  ffmpeg -v error -nostdin -stream_loop -1 -i "$work/$side-once.wav" -af apad=pad_dur=0.6 \
    -ar 48000 -t $((seconds + 60)) "$work/$side.wav"
done
paplay --device=micfeed "$work/me.wav" & players+=($!)
paplay --device=speakers "$work/them.wav" & players+=($!)
sleep 2

aac=aac
if ffmpeg -hide_banner -encoders 2> /dev/null | grep -q libfdk_aac; then aac=libfdk_aac; fi
if [ "$aac" = libfdk_aac ]; then
  ffmpeg_codec=(-c:a libfdk_aac -profile:a aac_he -b:a 16k)
  ffmpeg_label="ffmpeg, HE-AAC 16 kbit/s (libfdk_aac)"
else
  ffmpeg_codec=(-c:a aac -b:a 16k)
  ffmpeg_label="ffmpeg, AAC-LC 16 kbit/s (its native aac: no libfdk_aac here)"
fi

echo "== CPU over ${minutes} recorded minutes (private PulseAudio, speech on both sides)"
# ffmpeg in a subshell of its own: `times` there reports its one child, ffmpeg, once reaped.
(
  ffmpeg -v error -nostdin -y \
    -f pulse -channels 1 -sample_rate 48000 -t "$seconds" -i vmic \
    -f pulse -channels 1 -sample_rate 48000 -t "$seconds" -i speakers.monitor \
    -map 0:a "${ffmpeg_codec[@]}" "$work/ffmpeg-me.m4a" \
    -map 1:a "${ffmpeg_codec[@]}" "$work/ffmpeg-them.m4a"
  times > "$work/ffmpeg.times"
) 2> "$work/ffmpeg.log" &
ffmpeg_job=$!
"$bench/bench_duorec_record_reader" "$duorec" "$work/meeting" "$seconds" \
  > "$work/duorec.figures" 2> "$work/duorec.log" || {
  echo "duorec record failed:" >&2; cat "$work/duorec.figures" "$work/duorec.log" >&2; exit 1; }
wait "$ffmpeg_job" || { echo "ffmpeg failed:" >&2; cat "$work/ffmpeg.log" >&2; exit 1; }

"$bench/bench_duorec_record_floor" "$minutes" > "$work/floor.figures"

# "times" prints two lines, the shell's own and its children's: "0m1.234s 0m0.056s".
ffmpeg_cpu=$(awk 'NR == 2 {
  n = split($0, parts, /[ ms]+/); print parts[1] * 60 + parts[2] + parts[3] * 60 + parts[4] }' \
  "$work/ffmpeg.times")
value() { tr ' ' '\n' < "$1" | awk -F= -v key="$2" '$1 == key { print $2 }'; }
duorec_cpu=$(value "$work/duorec.figures" cpu_s)
floor_cpu=$(value "$work/floor.figures" floor_s)

echo "duorec record: $(cat "$work/duorec.figures")"
echo "floor:         $(cat "$work/floor.figures")"
for file in meeting/me.m4a meeting/them.m4a ffmpeg-me.m4a ffmpeg-them.m4a; do
  printf '%-20s %s\n' "$file" "$(ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels:format=duration \
    -of compact=nokey=0:print_section=0 "$work/$file" | tr '\n' ' ')"
done
awk -v minutes="$minutes" -v duorec="$duorec_cpu" -v ffmpeg="$ffmpeg_cpu" -v floor="$floor_cpu" \
    -v label="$ffmpeg_label" 'BEGIN {
  printf "%-64s %8s %14s\n", "", "CPU s", "CPU s / min"
  printf "%-64s %8.2f %14.3f\n", "duorec record (HE-AAC 16 kbit/s, both tracks, live stream)", duorec, duorec / minutes
  printf "%-64s %8.2f %14.3f\n", label, ffmpeg, ffmpeg / minutes
  printf "%-64s %8.2f %14.3f\n", "floor: two HE-AAC encoders and 16 kHz resamplers", floor, floor / minutes
  printf "duorec / ffmpeg = %.2f (aim: at most 0.35)   duorec / floor = %.2f (aim: at most 1.3)\n",
    duorec / ffmpeg, duorec / floor }'

# CPU seconds of a subshell's children, from the second line of `times`.
children_cpu() {
  awk 'NR == 2 { n = split($0, parts, /[ ms]+/); print parts[1] * 60 + parts[2] + parts[3] * 60 + parts[4] }' "$1"
}

for pid in "${players[@]}"; do kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; done
players=()
kill "$server_pid"; wait "$server_pid" 2> /dev/null || true; server_pid=
start_private_pipewire "$work/pipewire"
echo "== CPU per recorded minute on PipeWire's graph (private PipeWire 0.3.65, speech into the microphone)"
paplay --device=micfeed "$work/me.wav" & players+=($!)
printf '%-22s %14s %14s %14s %14s %10s %10s\n' "players on the speakers" "duorec" "pw-record x2" \
  "floor" "ffmpeg" "/ floor" "/ ffmpeg"
for playing in 0 3; do
  extra=()
  for ((k = 0; k < playing; k++)); do
    paplay --device=speakers "$work/them.wav" & extra+=($!)
  done
  sleep 1
  ( pw-record --target vmic --rate 48000 --channels 1 "$work/bare-me.wav" &
    pw-record --target speakers --rate 48000 --channels 2 -P '{ stream.capture.sink = true }' \
      "$work/bare-them.wav" &
    sleep "$seconds"; kill -INT %1 %2; wait; times > "$work/bare.times" ) 2> "$work/bare.log" &
  bare_job=$!
  (
    ffmpeg -v error -nostdin -y \
      -f pulse -channels 1 -sample_rate 48000 -t "$seconds" -i vmic \
      -f pulse -channels 1 -sample_rate 48000 -t "$seconds" -i speakers.monitor \
      -map 0:a "${ffmpeg_codec[@]}" "$work/pw-ffmpeg-me.m4a" \
      -map 1:a "${ffmpeg_codec[@]}" "$work/pw-ffmpeg-them.m4a"
    times > "$work/pw-ffmpeg.times"
  ) 2> "$work/pw-ffmpeg.log" &
  ffmpeg_job=$!
  rm -rf "$work/pw-meeting"
  "$bench/bench_duorec_record_reader" "$duorec" "$work/pw-meeting" "$seconds" \
    > "$work/pw-duorec.figures" 2> "$work/pw-duorec.log" || {
    echo "duorec record failed:" >&2; cat "$work/pw-duorec.figures" "$work/pw-duorec.log" >&2; exit 1; }
  wait "$ffmpeg_job" || { echo "ffmpeg failed:" >&2; cat "$work/pw-ffmpeg.log" >&2; exit 1; }
  wait "$bare_job" || true
  for pid in "${extra[@]}"; do kill "$pid" 2> /dev/null || true; done
  grep -q "audio server: PipeWire" "$work/pw-duorec.log" ||
    { echo "duorec did not work in PipeWire's graph:" >&2; cat "$work/pw-duorec.log" >&2; exit 1; }
  awk -v minutes="$minutes" -v playing="$playing" -v duorec="$(value "$work/pw-duorec.figures" cpu_s)" \
      -v bare="$(children_cpu "$work/bare.times")" -v codec="$floor_cpu" \
      -v ffmpeg="$(children_cpu "$work/pw-ffmpeg.times")" 'BEGIN {
    floor = bare + codec
    printf "%-22s %14.3f %14.3f %14.3f %14.3f %10.2f %10.2f\n", playing, duorec / minutes,
      bare / minutes, floor / minutes, ffmpeg / minutes, duorec / floor, duorec / ffmpeg }'
done
echo "(CPU s per recorded minute; floor = the two pw-record captures + two HE-AAC encoders and"
echo " 16 kHz resamplers; aims: at most 1.3x the floor with three players, at most 0.3x ffmpeg)"

echo "== resident memory over an hour (simulated server, real track files)"
"$bench/bench_duorec_record_memory"

echo "== latency from a click played to its frame at the parent"
"$bench/bench_duorec_record_latency"

echo "== alignment of the tracks over ${minutes} minutes (three servers at once)"
for server in pulseaudio pipewire pipewire14; do
  "$bench/bench_duorec_record_alignment" "$server" "$minutes" > "$work/alignment-$server" 2>&1 &
  alignment_jobs+=($!)
done
aligned=0
for job in "${alignment_jobs[@]}"; do wait "$job" || aligned=1; done
cat "$work"/alignment-pulseaudio "$work"/alignment-pipewire "$work"/alignment-pipewire14
[ "$aligned" -eq 0 ]
