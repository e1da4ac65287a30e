#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cuewatch {

// What tells one application from another about a running process.
struct ProcessIdentity {
    // The application id when the process runs in a Flatpak sandbox.
    std::optional<std::string> flatpakId;
    // The executable's base name.
    std::optional<std::string> executable;
    // The process is our parent, or another child of our parent: the parent application's own,
    // known by its identifier whatever it runs.
    bool ofOurFamily = false;
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

class Processes {
  public:
    virtual ~Processes() = default;

    // Empty when the process is gone or cannot be looked at.
    virtual ProcessIdentity identity(std::int32_t pid) = 0;
    // The Name of the first installed desktop entry whose file name, without ".desktop" and
    // ignoring letter case, is one of `candidates` (tried in order). Asked for every
    // microphone user on every poll, so it should not read the folders each time.
    virtual std::optional<std::string> desktopEntryName(
        const std::vector<std::string>& candidates) = 0;
};

}  // namespace cuewatch
