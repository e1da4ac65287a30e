#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Keyboard.h"
#include "platform/MainLoop.h"
#include "platform/evdev/EventStream.h"
#include "platform/linux/UniqueFd.h"

struct libevdev;

namespace cuewatch::evdev {

// One open input device.
class EventDevice {
  public:
    virtual ~EventDevice() = default;
    // Gives whole `input_event` records to read.
    virtual int fd() const = 0;
    // The keys the device says are down right now; no value when it cannot tell (gone).
    virtual std::optional<KeyBits> liveKeys() = 0;
    // A keyboard one types on: it has every letter and the modifiers of the combos. Other
    // devices that send keys (remotes, game controllers, power buttons) are followed for what
    // they send, but reading them is no sign that keyboards can be read.
    virtual bool typingKeyboard() const = 0;
};

// Whether a device description has every letter key and a Control, an Alt and a Super key.
bool hasTypingKeys(const libevdev* description);

// An event device node opened read-only and never grabbed.
class EvdevNode final : public EventDevice {
  public:
    // No value unless the node opens and sends any of the keys the watcher acts on.
    static std::unique_ptr<EventDevice> openKeyboard(const std::filesystem::path& node);

    int fd() const override { return fd_.get(); }
    std::optional<KeyBits> liveKeys() override;
    bool typingKeyboard() const override { return typing_; }

  private:
    EvdevNode(UniqueFd fd, bool typing) : fd_(std::move(fd)), typing_(typing) {}

    UniqueFd fd_;
    bool typing_;
};

// Opens one node under the input directory; no value when it does not open or sends no key
// the watcher acts on.
using NodeOpener = std::function<std::unique_ptr<EventDevice>(const std::filesystem::path&)>;

// Every keyboard under an input directory (/dev/input), followed as devices come and go.
//
// Listening needs a keyboard that can be read: some event node under the directory that this
// process may read and that opens as a typing keyboard. Being root or in the "input" group is
// not enough on a machine without a keyboard, and a readable game controller (which desktops
// hand to the logged-in user) is not a keyboard. The tap is the directory watch; it fails only
// when the directory (or, while there is none, its parent) cannot be watched. Once made it
// follows keyboards as they come and go.
class EvdevKeyboard final : public Keyboard {
  public:
    EvdevKeyboard(MainLoop& loop, std::filesystem::path inputDirectory,
                  NodeOpener openNode = EvdevNode::openKeyboard);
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

    // What a node turned out to be, kept while the same device file stays under its name, so
    // the permission poll opens each node only once.
    struct NodeKind {
        ino_t inode = 0;
        dev_t device = 0;
        bool typing = false;
    };

    MainLoop& loop_;
    std::filesystem::path directory_;
    NodeOpener open_;
    std::map<std::string, NodeKind> nodeKinds_;
    KeyboardListener* listener_ = nullptr;
    UniqueFd notify_;
    int directoryWatch_ = -1;
    int parentWatch_ = -1;
    std::map<std::string, Attached> devices_;
};

}  // namespace cuewatch::evdev
