#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, benchmarks and fuzzes with.
# Idempotent and non-interactive. fdk-aac lives in Debian's non-free component, so the
# machine's existing sources entries get that component added in place; no source is
# written from scratch.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

enable_non_free() {
  local changed=0 file
  # deb822 entries (Debian 12's default layout): extend every Components line.
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    if grep -qE '^Components:' "$file" && grep -E '^Components:' "$file" | grep -qvE '(^|[[:space:]])non-free([[:space:]]|$)'; then
      sed -i -E '/^Components:/{/(^|[[:space:]])non-free([[:space:]]|$)/!s/$/ non-free/}' "$file"
      changed=1
    fi
  done
  # One-line entries in the older layout.
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb[[:space:]]' /etc/apt/sources.list; then
    if grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep -qvE '[[:space:]]non-free([[:space:]]|$)'; then
      sed -i -E '/^deb[[:space:]]/{/[[:space:]]non-free([[:space:]]|$)/!s/$/ non-free/}' /etc/apt/sources.list
      changed=1
    fi
  fi
  return $((1 - changed))
}

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  # test, benchmark and JSON libraries
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  # text
  libicu-dev
  # media
  libfdk-aac-dev libavformat-dev libavcodec-dev libavutil-dev libsoxr-dev ffmpeg
  # audio server, keyboard, windows
  libpulse-dev pulseaudio pulseaudio-utils libevdev-dev
  libxcb1-dev libxcb-ewmh-dev libxcb-icccm4-dev xvfb
  # private PipeWire servers for the audio tests; never pipewire-alsa, which removes pulseaudio
  pipewire pipewire-bin pipewire-pulse wireplumber dbus
  # process tools the tests use; speech for the main job's recording
  procps espeak-ng
  # the Debian package and its checks: shlibdeps, lintian, the manual pages' rendering
  dpkg-dev lintian groff-base man-db
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

enable_non_free || true
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
