#!/usr/bin/env bash
# Runs a program of the private PipeWire 1.4 / WirePlumber 0.5 stack that scripts/install-deps.sh
# unpacks from bookworm-backports beside the system's PipeWire 0.3.65 (which stays installed):
#
#   scripts/pipewire-1.4.sh PROGRAM [ARGS...]
#
# PROGRAM is a program of the prefix's bin/: pipewire, wireplumber, pipewire-pulse, pw-cli,
# pw-dump, pw-record, pw-play, pw-metadata, pw-link, wpctl... (pactl, pacat and parec are the
# system's: libpulse speaks to any version). The program replaces this script, so the PID that
# started it is the program's, and stopping that PID stops it.
#
# Each program finds its libraries, plugins, modules, scripts and configuration in the prefix and
# never the system's 0.3.65 or WirePlumber 0.4 files. The user's configuration still applies as it
# does to an installed PipeWire: drop-ins in $XDG_CONFIG_HOME/pipewire/NAME.conf.d/*.conf (and a
# whole NAME.conf there), and for WirePlumber $XDG_CONFIG_HOME/wireplumber/wireplumber.conf.d/.
# System-wide configuration in /etc/pipewire and /etc/wireplumber belongs to the system's 0.3.65
# and is not read.
#
# Exits with 69 and a message when the prefix is not complete, 64 when PROGRAM is not one of its
# programs. HALVEX_PIPEWIRE_PREFIX names another prefix (default /opt/halvex-pipewire-1.4).
set -euo pipefail

prefix=${HALVEX_PIPEWIRE_PREFIX:-/opt/halvex-pipewire-1.4}
me=${0##*/}

if [ $# -lt 1 ]; then
  echo "usage: $me PROGRAM [ARGS...]   (a program of $prefix/bin, e.g. pipewire)" >&2
  exit 64
fi
program=$1
shift

# install-deps writes packages.txt last: without it the prefix is missing or half unpacked.
for needed in packages.txt bin/pipewire lib/libpipewire-0.3.so.0 share/pipewire/pipewire.conf; do
  if [ ! -e "$prefix/$needed" ]; then
    echo "$me: PipeWire 1.4 is not installed in $prefix ($needed is missing); run scripts/install-deps.sh as root" >&2
    exit 69
  fi
done
if [[ $program == */* || ! -f $prefix/bin/$program || ! -x $prefix/bin/$program ]]; then
  echo "$me: '$program' is not a program of PipeWire 1.4 (see $prefix/bin); pactl and pacat are the system's" >&2
  exit 64
fi

# PipeWire reads every configuration file from PIPEWIRE_CONFIG_DIR alone when it is set (the
# user's drop-ins are then ignored), and without it from the system 0.3.65's /usr/share/pipewire.
# So a folder of symbolic links joins the prefix's files and the user's as an installed PipeWire
# does: a user's NAME.conf replaces the prefix's, and NAME.conf.d has the prefix's drop-ins and
# the user's (the user's win by name). For each file PipeWire looks in $XDG_CONFIG_HOME/pipewire
# first, then in ~/.config/pipewire. The links make edits of existing files count at once; another
# set of file names gives another folder, named after that set, in the runtime folder (which the
# private servers remove with everything else).
pipewire_config_dir() {
  local shipped=$prefix/share/pipewire dir listing=() user_dirs=()
  for dir in ${XDG_CONFIG_HOME:+"$XDG_CONFIG_HOME/pipewire"} ${HOME:+"$HOME/.config/pipewire"}; do
    if [ -d "$dir" ]; then
      user_dirs+=("$dir")
      listing+=("$dir"/*.conf "$dir"/*.conf.d "$dir"/*.conf.d/*.conf)
    fi
  done
  if [ ${#user_dirs[@]} -eq 0 ]; then
    echo "$shipped"
    return 0
  fi

  local base=${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}} key merged
  key=$(printf '%s\n' "$prefix" "${listing[@]}" | md5sum)
  merged=$base/pipewire-1.4-config-${key:0:12}
  if [ -d "$merged" ]; then
    echo "$merged"
    return 0
  fi

  local new entry name file
  local -A taken=()
  new=$(mktemp -d "$base/.pipewire-1.4-config.XXXXXX")
  ln -s "$shipped"/* "$new/"
  for dir in "${user_dirs[@]}"; do
    for entry in "$dir"/*.conf "$dir"/*.conf.d; do
      name=${entry##*/}
      if [ -n "${taken[$name]:-}" ] || { [ ! -f "$entry" ] && [ ! -d "$entry" ]; }; then
        continue
      fi
      taken[$name]=1
      if [ -f "$entry" ]; then
        ln -sfn "$entry" "$new/$name"
        continue
      fi
      # A drop-in folder: the prefix's drop-ins, then the user's.
      rm -f "$new/$name"
      mkdir "$new/$name"
      for file in "$shipped/$name"/*.conf "$entry"/*.conf; do
        if [ -f "$file" ]; then
          ln -sfn "$file" "$new/$name/"
        fi
      done
    done
  done
  # Another program may have made the same folder meanwhile: then that one is used.
  if ! mv -T "$new" "$merged" 2> /dev/null; then
    rm -rf "$new"
  fi
  echo "$merged"
}

config_home=${XDG_CONFIG_HOME:-${HOME:-/nonexistent}/.config}
data_home=${XDG_DATA_HOME:-${HOME:-/nonexistent}/.local/share}

export LD_LIBRARY_PATH=$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export SPA_PLUGIN_DIR=$prefix/lib/spa-0.2
export PIPEWIRE_MODULE_DIR=$prefix/lib/pipewire-0.3
PIPEWIRE_CONFIG_DIR=$(pipewire_config_dir)
export PIPEWIRE_CONFIG_DIR
# ALSA card profiles (only used with sound hardware).
export ACP_PATHS_DIR=$prefix/share/alsa-card-profile/mixer/paths
export ACP_PROFILES_DIR=$prefix/share/alsa-card-profile/mixer/profile-sets
# WirePlumber's search paths, highest priority first: the user's folder, then the prefix's (never
# /usr/share/wireplumber, which holds WirePlumber 0.4's Lua configuration).
export WIREPLUMBER_MODULE_DIR=$prefix/lib/wireplumber-0.5
export WIREPLUMBER_CONFIG_DIR=$config_home/wireplumber:$prefix/share/wireplumber
export WIREPLUMBER_DATA_DIR=$data_home/wireplumber:$prefix/share/wireplumber

exec "$prefix/bin/$program" "$@"
