#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, benchmarks and fuzzes with.
# Idempotent and non-interactive. fdk-aac lives in Debian's non-free component, so the
# machine's existing sources entries get that component added in place; no source is
# written from scratch. PipeWire 1.4 and WirePlumber 0.5 come from bookworm-backports, added the
# same way, and are unpacked into a private prefix beside the system's PipeWire 0.3.65, which stays
# the installed one (see install_private_pipewire and scripts/pipewire-1.4.sh).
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

# The private PipeWire 1.4 stack: its packages, taken from bookworm-backports and unpacked (never
# installed) into this prefix as bin/, lib/ (the multiarch library folder, with pipewire-0.3/,
# spa-0.2/ and wireplumber-0.5/) and share/. packages.txt there lists "package version" and is
# written last: the prefix is complete when it names every package below.
pipewire_prefix=${HALVEX_PIPEWIRE_PREFIX:-/opt/halvex-pipewire-1.4}
backports=bookworm-backports
private_pipewire_packages=(
  pipewire pipewire-bin pipewire-pulse libpipewire-0.3-0 libpipewire-0.3-common
  libpipewire-0.3-modules libspa-0.2-modules wireplumber libwireplumber-0.5-0
)

# Adds the backports suite to the entries of the release itself (not -security), in place, unless
# some entry has it already. Backports are "NotAutomatic: yes" (apt priority 100), so apt never
# takes a package from there unless asked to by name.
enable_backports() {
  local file changed=0
  local entries=(/etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list)
  if grep -qsE "^(Suites:|deb[[:space:]]).*[[:space:]]$backports([[:space:]]|$)" "${entries[@]}"; then
    return 1
  fi
  # deb822 entries: the Suites line that names the release gets the backports suite too.
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    if grep -qE '^Suites:(.*[[:space:]])?bookworm([[:space:]]|$)' "$file"; then
      sed -i -E "/^Suites:/{/[[:space:]]bookworm([[:space:]]|\$)/s/\$/ $backports/}" "$file"
      changed=1
    fi
  done
  # One-line entries: a copy of each line of the release, with the backports suite.
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb[[:space:]].*[[:space:]]bookworm[[:space:]]' /etc/apt/sources.list; then
    sed -i -E "/^deb[[:space:]].*[[:space:]]bookworm[[:space:]]/{p;s/[[:space:]]bookworm[[:space:]]/ $backports /}" /etc/apt/sources.list
    changed=1
  fi
  return $((1 - changed))
}

private_pipewire_complete() {
  local stamp=$pipewire_prefix/packages.txt package file
  [ -f "$stamp" ] || return 1
  for package in "${private_pipewire_packages[@]}"; do
    awk -v p="$package" '$1 == p { found = 1 } END { exit !found }' "$stamp" || return 1
  done
  for file in bin/pipewire bin/pipewire-pulse bin/wireplumber lib/libpipewire-0.3.so.0 \
    lib/libwireplumber-0.5.so.0 share/pipewire/pipewire.conf share/wireplumber/wireplumber.conf; do
    [ -e "$pipewire_prefix/$file" ] || return 1
  done
}

# Installing PipeWire 1.4 with apt would replace the system's 0.3.65, so its packages are unpacked
# into the private prefix instead. Runs in a subshell of its own for its clean-up trap.
install_private_pipewire() (
  if private_pipewire_complete; then
    echo "install-deps: PipeWire 1.4 is in $pipewire_prefix ($(awk '$1 == "pipewire" { print $2 }' "$pipewire_prefix/packages.txt"))"
    exit 0
  fi
  local sources
  sources=$(apt-cache policy)
  if enable_backports || ! grep -qF " $backports/" <<< "$sources"; then
    apt-get update -qq
  fi
  # The system's PipeWire must stay the installed one: nothing may make backports a candidate.
  local package candidate
  for package in pipewire wireplumber libpipewire-0.3-0; do
    candidate=$(apt-cache policy "$package" | awk '$1 == "Candidate:" { print $2 }')
    case $candidate in
      *bpo*) echo "install-deps: apt would take $package $candidate from $backports; pin it to 100" >&2; exit 1 ;;
    esac
  done

  local new=$pipewire_prefix.new
  work=$(mktemp -d /tmp/halvex-pipewire.XXXXXX)
  trap 'rm -rf "$work" "$new"' EXIT
  # apt downloads as its own user, which must be able to write there.
  chmod 755 "$work"
  mkdir "$work/debs" "$work/root"
  if id _apt > /dev/null 2>&1; then
    chown _apt "$work/debs"
  fi
  local wanted=()
  for package in "${private_pipewire_packages[@]}"; do
    wanted+=("$package/$backports")
  done
  (cd "$work/debs" && apt-get download -q=2 "${wanted[@]}")

  local deb stamp=$work/packages.txt
  : > "$stamp"
  for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
    echo "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" >> "$stamp"
  done
  local pipewire_version wireplumber_version
  pipewire_version=$(awk '$1 == "pipewire" { print $2 }' "$stamp")
  wireplumber_version=$(awk '$1 == "wireplumber" { print $2 }' "$stamp")
  case "$pipewire_version $wireplumber_version" in
    1.4.*" "0.5.*) ;;
    *) echo "install-deps: $backports has PipeWire $pipewire_version and WirePlumber $wireplumber_version, not 1.4 and 0.5" >&2; exit 1 ;;
  esac

  local multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2> /dev/null || gcc -print-multiarch)
  rm -rf "$new"
  mkdir -p "$new"
  mv "$work/root/usr/bin" "$new/bin"
  mv "$work/root/usr/lib/$multiarch" "$new/lib"
  mv "$work/root/usr/share" "$new/share"
  # Every program and library must find its libraries in the prefix or the system. Only modules
  # that the tests never load may miss one (the FireWire driver needs libffado2).
  local missing_libraries
  missing_libraries=$(cd "$new" && for file in bin/* lib/*.so.* lib/wireplumber-0.5/*.so \
    lib/pipewire-0.3/*.so lib/spa-0.2/*/*.so; do
    LD_LIBRARY_PATH=$new/lib ldd "$file" 2> /dev/null | sed -n "s|^[[:space:]]*\([^ ]*\) => not found|$file: \1|p"
  done)
  if grep -vE '^lib/pipewire-0.3/libpipewire-module-ffado-driver.so:' <<< "$missing_libraries" | grep -q .; then
    echo "install-deps: libraries missing for PipeWire 1.4:" >&2
    echo "$missing_libraries" >&2
    exit 1
  fi
  sort "$stamp" > "$new/packages.txt"
  rm -rf "$pipewire_prefix"
  mv "$new" "$pipewire_prefix"
  echo "install-deps: PipeWire $pipewire_version and WirePlumber $wireplumber_version unpacked into $pipewire_prefix"
)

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
  libpulse-dev pulseaudio pulseaudio-utils libpipewire-0.3-dev libevdev-dev
  libxcb1-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-res0-dev xvfb
  # Wayland: the client library and protocols, the session bus client (sd-bus), and headless
  # compositors for the window tests
  libwayland-dev wayland-protocols libsystemd-dev sway kwin-wayland gnome-shell weston
  # private PipeWire servers for the audio tests; never pipewire-alsa, which removes pulseaudio
  pipewire pipewire-bin pipewire-pulse wireplumber dbus
  # what the private PipeWire 1.4 and WirePlumber 0.5 need beside the system's libraries
  liblua5.4-0 libebur128-1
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
else
  enable_non_free || true
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  echo "install-deps: installed ${missing[*]}"
fi

install_private_pipewire
