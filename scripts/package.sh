#!/usr/bin/env bash
# Builds the Debian package of duorec and cuewatch into build/package/ and checks it: the
# manual pages render without warnings, lintian finds no errors, the package holds both
# programs, both pages, the GNOME Shell extension and the copyright file, and the programs run from the unpacked package.
# Only the two programs are built (release, no tests, no benchmarks). Expects the packages of
# scripts/install-deps.sh; scripts/test.sh runs this after installing them.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "package: $*" >&2
  exit 1
}

echo "-- manual pages"
# Checked as groff reads them and as man lays them out on a terminal of 80 columns.
for page in duorec/duorec.1 cuewatch/cuewatch.1; do
  warnings=$(LC_ALL=C.UTF-8 groff -ww -man -z "$page" 2>&1)
  warnings+=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

echo "-- build"
# The changelog's date is the last commit's, so one commit always gives the same package.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# Debian's compiler and linker flags with every hardening feature, without debug information
# (the package strips it anyway). They set the optimisation (-O2), so Release adds only NDEBUG.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
# Packing must not build every target first: only the two programs go into the package.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" --target duorec cuewatch -j2
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$(ls "$build"/halvex-helpers_"$version"_*.deb)
echo "$deb"

echo "-- control"
dpkg-deb -f "$deb" Package Version Depends
depends=$(dpkg-deb -f "$deb" Depends)
for library in libpulse0 libpipewire-0.3-0 libfdk-aac2 libsoxr0 libevdev2 libxcb1 libwayland-client0 libsystemd0; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

echo "-- lintian"
lintian --fail-on error --allow-root "$deb"

echo "-- contents"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' > "$work/contents"
cat "$work/contents"
for path in ./usr/bin/duorec ./usr/bin/cuewatch \
  ./usr/share/man/man1/duorec.1.gz ./usr/share/man/man1/cuewatch.1.gz \
  ./usr/share/doc/halvex-helpers/copyright \
  ./usr/share/gnome-shell/extensions/cuewatch@halvexlabs.com/extension.js \
  ./usr/share/gnome-shell/extensions/cuewatch@halvexlabs.com/metadata.json \
  ./usr/share/gnome-shell/extensions/cuewatch-gnome43@halvexlabs.com/extension.js \
  ./usr/share/gnome-shell/extensions/cuewatch-gnome43@halvexlabs.com/metadata.json; do
  grep -q " root/root $path\$" "$work/contents" || fail "the package lacks $path (owned by root)"
done
for program in duorec cuewatch; do
  grep -q '^-rwxr-xr-x .* ./usr/bin/'"$program"'$' "$work/contents" || fail "$program is not 0755"
done

echo "-- the programs from the unpacked package"
dpkg-deb -x "$deb" "$work/root"
# No audio server is reachable from here, so the frame reports that; what counts is its shape.
permissions=$(env -u PULSE_SERVER XDG_RUNTIME_DIR="$work" "$work/root/usr/bin/duorec" permissions)
echo "$permissions"
[[ "$permissions" =~ ^\{\"mic\":\"[A-Za-z]+\",\"systemAudio\":[0-2]\}$ ]] || fail "duorec permissions wrote: $permissions"
# Without a display, an audio server or /dev/input, cuewatch still says it started, then ends
# with its input.
status=0
lines=$(env -u DISPLAY -u PULSE_SERVER XDG_RUNTIME_DIR="$work" "$work/root/usr/bin/cuewatch" </dev/null) || status=$?
echo "$lines"
[ "$status" -eq 0 ] || fail "cuewatch exited $status at the end of its input"
for type in ready meeting-support shortcut; do
  grep -q "^{\"type\":\"$type\"," <<<"$lines" || fail "cuewatch wrote no $type line"
done

echo "package: $deb is ready"
