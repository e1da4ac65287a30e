# Sourced by the scripts that record on a machine without an audio server of its own.
# `start_private_pipewire DIR` starts a private PipeWire daemon (Debian's) with WirePlumber and
# its PulseAudio service in DIR (created, mode 700), on a session bus of its own, with the same
# devices as start_private_pulse: the sink "speakers", and a virtual microphone "vmic" that
# carries what is played into the sink "micfeed"; both are the defaults. It exports what a
# client needs to reach it and no other, and sets `server_pids`, which the caller stops.

start_private_pipewire() {
  local dir=$1
  mkdir -m 700 "$dir" "$dir/home"
  mkdir -p "$dir/config/pipewire/pipewire.conf.d"
  cat > "$dir/config/pipewire/pipewire.conf.d/10-devices.conf" << 'CONF'
context.objects = [
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = "speakers"
      node.description = "Speakers" media.class = "Audio/Sink" object.linger = true
      audio.position = [ FL FR ] priority.session = 1000 } }
]
context.modules = [
  { name = libpipewire-module-loopback args = { node.description = "Virtual mic"
      capture.props  = { node.name = "micfeed" media.class = "Audio/Sink"   audio.position = [ MONO ] }
      playback.props = { node.name = "vmic"    media.class = "Audio/Source" audio.position = [ MONO ]
                         priority.session = 2000 } } }
]
CONF
  export XDG_RUNTIME_DIR="$dir" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config"
  export PULSE_SERVER="unix:$dir/pulse/native" PULSE_RUNTIME_PATH="$dir/pulse"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
  unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
  server_pids=()
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    > "$dir/dbus.log" 2>&1 &
  server_pids+=($!)
  for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done
  pipewire > "$dir/pipewire.log" 2>&1 &
  server_pids+=($!)
  for _ in $(seq 100); do [ -S "$dir/pipewire-0" ] && break; sleep 0.05; done
  wireplumber > "$dir/wireplumber.log" 2>&1 &
  server_pids+=($!)
  pipewire-pulse > "$dir/pipewire-pulse.log" 2>&1 &
  server_pids+=($!)
  for _ in $(seq 100); do
    [ "$(pactl get-default-sink 2> /dev/null)" = speakers ] &&
      [ "$(pactl get-default-source 2> /dev/null)" = vmic ] && return 0
    sleep 0.1
  done
  echo "the private PipeWire server did not start" >&2
  return 1
}
