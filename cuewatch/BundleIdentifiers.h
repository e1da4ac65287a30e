#pragma once

#include <string>
#include <string_view>

#include "platform/Processes.h"

namespace cuewatch {

// What the processes of our own family are known by: the parent application's identifier,
// which the meeting rules exclude.
inline constexpr std::string_view parentApplicationIdentifier = "com.halvexlabs.desktop";

// The identifier the watcher's rules know an application by: the parent application's for our
// family; otherwise its canonical identifier when the
// table knows the Flatpak id or the executable, else the Flatpak id, else the executable's
// name; empty when neither is known. Microphone users and window owners both go through here,
// so a browser holding the microphone and showing a meeting tab meet under one key.
std::string bundleIdentifier(const ProcessIdentity& identity);

// The canonical identifier for a Flatpak id or executable name (any letter case), or empty.
std::string_view knownBundleIdentifier(std::string_view flatpakIdOrExecutable);

}  // namespace cuewatch
