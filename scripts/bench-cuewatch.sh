#!/usr/bin/env bash
# Measures cuewatch's figures on this machine: the CPU it uses over 60 s of idling and its
# resident memory, with a private PulseAudio daemon and a private Xvfb server running (once
# with nobody recording, once with a meeting application holding the microphone, once with 50
# recorders among 300 desktop entries, once in a private headless sway with 50 windows and a
# meeting application recording), what hostile command lines cost it, and the time from a
# keyboard event to its written line (a Google Benchmark program).
#
#   scripts/bench-cuewatch.sh [BUILD_DIR]     (default: build/release, configured if missing)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset release -B "$build" > /dev/null
fi
cmake --build "$build" --target cuewatch cuewatch_frontend_bench cuewatch_test_wayland_window > /dev/null
cuewatch="$build/cuewatch/cuewatch"
bench="$build/cuewatch/cuewatch_frontend_bench"
window="$build/cuewatch/cuewatch_test_wayland_window"

work=$(mktemp -d)
# sway's own runtime folder, which its unprivileged user must be able to reach.
swaydir=$(mktemp -d)
pids=()
cleanup() {
  exec 4>&- 2> /dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work" "$swaydir"
}
trap cleanup EXIT

# A private PulseAudio daemon with a microphone (a null source) and an output (a null sink).
cat > "$work/server.pa" << PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/native
load-module module-null-sink sink_name=bench_speakers
load-module module-null-source source_name=bench_mic
PA
export HOME=$work XDG_RUNTIME_DIR=$work PULSE_RUNTIME_PATH=$work/runtime PULSE_STATE_PATH=$work/state
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER pulseaudio -n --daemonize=no \
  --exit-idle-time=-1 --disable-shm --use-pid-file=no -F "$work/server.pa" 2> "$work/pulse.log" &
pids+=($!)
export PULSE_SERVER=unix:$work/native

# A private Xvfb on a display it picks among the free ones.
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 -noreset 3> "$work/display" 2> "$work/x.log" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/display" ] && [ -S "$work/native" ] && break
  sleep 0.1
done
[ -s "$work/display" ] && [ -S "$work/native" ] || { echo "servers did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# Runs cuewatch with site detection on, lets it settle, and measures SECONDS (60) of it.
measure() {
  local label=$1 seconds=${2:-60}
  rm -f "$work/in"
  mkfifo "$work/in"
  "$cuewatch" < "$work/in" > "$work/out-$label" &
  local pid=$!
  pids+=("$pid")
  exec 4> "$work/in"
  echo '{"type":"sites","enabled":true}' >&4
  sleep 5
  local before after
  before=$(cpu_ticks "$pid")
  sleep "$seconds"
  after=$(cpu_ticks "$pid")
  awk -v label="$label" -v ticks=$((after - before)) -v hz="$ticks_per_second" -v s="$seconds" \
      -v rss="$(status_kb "$pid" VmRSS)" -v hwm="$(status_kb "$pid" VmHWM)" 'BEGIN {
    printf "%-30s cpu %.3f%% of one core over %d s (%d ticks of 1/%d s)   rss %.1f MB   peak rss %.1f MB\n",
      label, ticks / hz / s * 100, s, ticks, hz, rss / 1024, hwm / 1024 }'
  exec 4>&-
  wait "$pid" || true
}

echo "== idle CPU and memory (release build, private PulseAudio and Xvfb)"
measure "nobody recording"
cp /usr/bin/pacat "$work/zoom"
"$work/zoom" --record --device=bench_mic --raw "$work/zoom.raw" 2> /dev/null &
zoom=$!
pids+=("$zoom")
measure "meeting application recording"
echo "lines written while recording: $(wc -l < "$work/out-meeting application recording")"
kill "$zoom"

echo "== the microphone probe with 50 recorders and 300 desktop entries"
recorders=()
mkdir -p "$work/share/applications"
for i in $(seq -w 250); do
  printf '[Desktop Entry]\nType=Application\nName=Application %s\nExec=app%s\n' "$i" "$i" \
    > "$work/share/applications/app$i.desktop"
done
for i in $(seq -w 50); do
  cp /usr/bin/pacat "$work/rec$i"
  printf '[Desktop Entry]\nType=Application\nName=Recorder %s\nExec=rec%s\n' "$i" "$i" \
    > "$work/share/applications/rec$i.desktop"
  "$work/rec$i" --record --device=bench_mic --raw /dev/null 2> /dev/null &
  recorders+=($!)
  pids+=($!)
done
sleep 2
XDG_DATA_HOME=$work/share XDG_DATA_DIRS=$work/share measure "50 recorders, 300 entries" 30
kill "${recorders[@]}"

echo "== a Wayland session: sway's toplevel list with 50 windows, a meeting application recording"
# sway refuses to run as root: as nobody, in a runtime folder of its own; we reach its socket
# through a link in ours.
mkdir -m 700 "$work/wayland"
printf 'xwayland disable\n' > "$swaydir/config"
chmod 644 "$swaydir/config"
sway=(sway -c "$swaydir/config")
if [ "$(id -u)" -eq 0 ]; then
  chown nobody:nogroup "$swaydir"
  sway=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${sway[@]}")
fi
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$swaydir" \
  XDG_RUNTIME_DIR="$swaydir" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  "${sway[@]}" 2> "$work/sway.log" &
pids+=($!)
for _ in $(seq 100); do
  socket=$(cd "$swaydir" && ls wayland-? 2> /dev/null | head -n1) || true
  [ -n "$socket" ] && break
  sleep 0.1
done
[ -n "$socket" ] || { echo "sway did not start" >&2; exit 1; }
ln -s "$swaydir/$socket" "$work/wayland/$socket"
# The windows' input stays open and silent: their titles stay as they are.
mkfifo "$work/titles"
exec 5<> "$work/titles"
for i in $(seq -w 50); do
  env -u DISPLAY XDG_RUNTIME_DIR="$work/wayland" WAYLAND_DISPLAY="$socket" \
    "$window" "app$i" "Window $i" <&5 > /dev/null 2>&1 &
  pids+=($!)
done
"$work/zoom" --record --device=bench_mic --raw /dev/null 2> /dev/null &
zoom=$!
pids+=("$zoom")
# sway lays out and announces 50 new windows for a while; what counts is the quiet after.
sleep 10
(unset DISPLAY; XDG_RUNTIME_DIR="$work/wayland" WAYLAND_DISPLAY="$socket" measure "sway, 50 windows, recording")
kill "$zoom"

echo "== hostile command lines (one at a time, then a command)"
rm -f "$work/in"
mkfifo "$work/in"
"$cuewatch" < "$work/in" > "$work/out-hostile" &
hostile=$!
pids+=("$hostile")
exec 4> "$work/in"
sleep 2
echo "idle                           rss $(status_kb "$hostile" VmRSS) kB"
for kind in brackets string; do
  before=$(cpu_ticks "$hostile")
  lines=$(wc -l < "$work/out-hostile")
  start=$(date +%s%N)
  if [ "$kind" = brackets ]; then
    head -c 16000000 /dev/zero | tr '\0' '[' >&4
  else
    { printf '{"type":"x","a":"'; head -c 10000000 /dev/zero | tr '\0' 'x'; printf '"}'; } >&4
  fi
  printf '\n{"type":"config","combo":"option+command","both":false}\n{"type":"config","combo":"control+option"}\n' >&4
  while [ "$(wc -l < "$work/out-hostile")" -lt $((lines + 2)) ]; do sleep 0.01; done
  end=$(date +%s%N)
  sleep 1
  printf '%-30s answered %d ms after the line was written   cpu %d ticks   rss %s kB   peak %s kB\n' \
    "$kind" $(((end - start) / 1000000)) $(($(cpu_ticks "$hostile") - before)) \
    "$(status_kb "$hostile" VmRSS)" "$(status_kb "$hostile" VmHWM)"
done
exec 4>&-
wait "$hostile" || true

echo "== key event to written line"
"$bench" --benchmark_counters_tabular=true
