#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Keyboard.h"
#include "platform/MainLoop.h"
#include "platform/evdev/EventStream.h"
#include "platform/linux/UniqueFd.h"

namespace cuewatch::evdev {

// One open input device.
class EventDevice {
  public:
    virtual ~EventDevice() = default;
    // Gives whole `input_event` records to read.
    virtual int fd() const = 0;
    // The keys the device says are down right now; no value when it cannot tell (gone).
    virtual std::optional<KeyBits> liveKeys() = 0;
};

// An event device node opened read-only and never grabbed.
class EvdevNode final : public EventDevice {
  public:
    // No value unless the node opens and looks like a keyboard.
    static std::unique_ptr<EvdevNode> openKeyboard(const std::filesystem::path& node);

    int fd() const override { return fd_.get(); }
    std::optional<KeyBits> liveKeys() override;

  private:
    explicit EvdevNode(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

// Every keyboard under an input directory (/dev/input), followed as devices come and go.
//
// Listening needs the right to read event devices: being root, being in the "input" group, or
// finding an event node that this process may read. The tap is the directory watch; it fails
// only when the directory (or, while there is none yet, its parent) cannot be watched. A tap
// without any keyboard yet is ready: keyboards plugged in later are picked up by the watch.
class EvdevKeyboard final : public Keyboard {
  public:
    EvdevKeyboard(MainLoop& loop, std::filesystem::path inputDirectory);
    ~EvdevKeyboard() override;

    bool listenAccess() override;
    void requestListenAccess() override {}
    bool createTap(KeyboardListener& listener) override;
    Modifiers heldModifiers() override;

    // Follows one more open device under `name` (a node's file name), replacing one of the
    // same name; ignored until the tap exists.
    void attach(const std::string& name, std::unique_ptr<EventDevice> device);

  private:
    struct Attached {
        std::unique_ptr<EventDevice> device;
        EventStream stream;
        // A record split across two reads waits here for its rest.
        std::vector<char> partial;
    };

    bool watchDirectory();
    void scanDirectory();
    void readNotifications();
    void openNode(const std::string& name);
    void detach(const std::string& name);
    void readDevice(const std::string& name);
    Modifiers trackedModifiers() const;

    MainLoop& loop_;
    std::filesystem::path directory_;
    KeyboardListener* listener_ = nullptr;
    UniqueFd notify_;
    int directoryWatch_ = -1;
    int parentWatch_ = -1;
    std::map<std::string, Attached> devices_;
};

}  // namespace cuewatch::evdev
