# Sourced by the scripts that record on a machine without an audio server of its own.
# `start_private_pulse DIR` starts a private PulseAudio daemon in DIR (created, mode 700) with a
# virtual microphone "vmic" that carries what is played into the sink "micfeed", and the sink
# "speakers"; both are the defaults. It exports what a client needs to reach it and no other,
# and sets `server_pid`, which the caller stops.

start_private_pulse() {
  local dir=$1
  mkdir -m 700 "$dir"
  cat > "$dir/server.pa" << PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micfeed channels=1 sink_properties=device.description=Microphone-feed
load-module module-remap-source source_name=vmic master=micfeed.monitor channels=1 source_properties=device.description=Virtual-microphone
set-default-sink speakers
set-default-source vmic
PA
  export XDG_RUNTIME_DIR="$dir" HOME="$dir" PULSE_RUNTIME_PATH="$dir/runtime"
  export PULSE_SERVER="unix:$dir/native"
  unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
  pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no --disable-shm --log-target=file:"$dir/log" &
  server_pid=$!
  for _ in $(seq 100); do pactl info > /dev/null 2>&1 && break; sleep 0.1; done
  pactl info > /dev/null 2>&1 || { echo "the private PulseAudio server did not start" >&2; return 1; }
}
