#include "platform/evdev/EvdevKeyboard.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <system_error>

namespace cuewatch::evdev {

namespace {

namespace fs = std::filesystem;

struct EvdevFree {
    void operator()(libevdev* description) const { libevdev_free(description); }
};
using EvdevDescription = std::unique_ptr<libevdev, EvdevFree>;

// libevdev reports to standard error by default, and the watcher writes nothing there.
void quietLog(const libevdev*, libevdev_log_priority, void*, const char*, int, const char*,
              const char*, va_list) {}

bool isEventNodeName(const std::string& name) {
    return name.starts_with("event");
}

bool looksLikeKeyboard(const libevdev* description) {
    if (!libevdev_has_event_type(description, EV_KEY)) {
        return false;
    }
    for (const unsigned int code : {KEY_A, KEY_ESC, KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA}) {
        if (libevdev_has_event_code(description, EV_KEY, code)) {
            return true;
        }
    }
    return false;
}

bool hasAny(const libevdev* description, std::initializer_list<unsigned int> codes) {
    return std::any_of(codes.begin(), codes.end(), [description](unsigned int code) {
        return libevdev_has_event_code(description, EV_KEY, code);
    });
}

constexpr std::uint32_t directoryEvents =
    IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t parentEvents = IN_CREATE | IN_MOVED_TO;

}  // namespace

bool hasTypingKeys(const libevdev* description) {
    constexpr unsigned int letters[] = {
        KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
        KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z,
    };
    for (const unsigned int letter : letters) {
        if (!libevdev_has_event_code(description, EV_KEY, letter)) {
            return false;
        }
    }
    return hasAny(description, {KEY_LEFTCTRL, KEY_RIGHTCTRL}) &&
           hasAny(description, {KEY_LEFTALT, KEY_RIGHTALT}) &&
           hasAny(description, {KEY_LEFTMETA, KEY_RIGHTMETA});
}

std::unique_ptr<EventDevice> EvdevNode::openKeyboard(const fs::path& node) {
    UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return nullptr;
    }
    EvdevDescription description(libevdev_new());
    if (!description) {
        return nullptr;
    }
    libevdev_set_device_log_function(description.get(), quietLog, LIBEVDEV_LOG_ERROR, nullptr);
    if (libevdev_set_fd(description.get(), fd.get()) != 0 ||
        !looksLikeKeyboard(description.get())) {
        return nullptr;
    }
    const bool typing = hasTypingKeys(description.get());
    return std::unique_ptr<EvdevNode>(new EvdevNode(std::move(fd), typing));
}

std::optional<KeyBits> EvdevNode::liveKeys() {
    std::array<unsigned char, (KEY_CNT + 7) / 8> bytes{};
    if (::ioctl(fd_.get(), EVIOCGKEY(bytes.size()), bytes.data()) < 0) {
        return std::nullopt;
    }
    KeyBits keys;
    for (std::size_t code = 0; code < keys.size(); ++code) {
        keys.set(code, (bytes[code / 8] >> (code % 8)) & 1);
    }
    return keys;
}

EvdevKeyboard::EvdevKeyboard(MainLoop& loop, fs::path inputDirectory, NodeOpener openNode)
    : loop_(loop), directory_(std::move(inputDirectory)), open_(std::move(openNode)) {}

EvdevKeyboard::~EvdevKeyboard() {
    for (const auto& [name, attached] : devices_) {
        loop_.unwatch(attached.device->fd());
    }
    if (notify_) {
        loop_.unwatch(notify_.get());
    }
}

bool EvdevKeyboard::listenAccess() {
    std::map<std::string, NodeKind> seen;
    bool granted = false;
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!isEventNodeName(name)) {
            continue;
        }
        struct stat status {};
        if (::stat(it->path().c_str(), &status) != 0) {
            continue;
        }
        NodeKind kind{status.st_ino, status.st_rdev};
        const auto known = nodeKinds_.find(name);
        const bool readable = ::faccessat(AT_FDCWD, it->path().c_str(), R_OK, AT_EACCESS) == 0;
        if (known != nodeKinds_.end() && known->second.inode == kind.inode &&
            known->second.device == kind.device) {
            kind = known->second;
        } else if (readable) {
            const std::unique_ptr<EventDevice> device = open_(it->path());
            kind.typing = device && device->typingKeyboard();
        } else {
            // Not known yet and not readable now: asked again once it is.
            continue;
        }
        granted = granted || (readable && kind.typing);
        seen.emplace(name, kind);
    }
    nodeKinds_ = std::move(seen);
    return granted;
}

bool EvdevKeyboard::createTap(KeyboardListener& listener) {
    if (listener_ != nullptr) {
        return true;
    }
    notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify_ || !watchDirectory()) {
        notify_.reset();
        return false;
    }
    listener_ = &listener;
    loop_.watch(notify_.get(), [this] { readNotifications(); });
    scanDirectory();
    return true;
}

bool EvdevKeyboard::watchDirectory() {
    directoryWatch_ =
        ::inotify_add_watch(notify_.get(), directory_.c_str(), directoryEvents | IN_ONLYDIR);
    if (directoryWatch_ >= 0) {
        if (parentWatch_ >= 0) {
            ::inotify_rm_watch(notify_.get(), parentWatch_);
            parentWatch_ = -1;
        }
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    // No input device has ever been here: wait for the directory to appear.
    parentWatch_ = ::inotify_add_watch(notify_.get(), directory_.parent_path().c_str(),
                                       parentEvents | IN_ONLYDIR);
    return parentWatch_ >= 0;
}

void EvdevKeyboard::scanDirectory() {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (isEventNodeName(name)) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!devices_.contains(name)) {
            openNode(name);
        }
    }
}

void EvdevKeyboard::readNotifications() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool lost = false;
    bool rescan = false;
    for (;;) {
        const ssize_t got = ::read(notify_.get(), buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset < got;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const std::string name =
                event.len > 0 ? std::string(buffer + offset + sizeof event) : std::string();
            offset += static_cast<ssize_t>(sizeof event + event.len);

            if (event.mask & IN_Q_OVERFLOW) {
                rescan = true;
            } else if (event.wd == parentWatch_) {
                if (name == directory_.filename().string()) {
                    rescan = watchDirectory();
                }
            } else if (event.wd == directoryWatch_) {
                if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    directoryWatch_ = -1;
                    rescan = watchDirectory();
                } else if (!isEventNodeName(name)) {
                    continue;
                } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
                    if (devices_.contains(name)) {
                        detach(name);
                        lost = true;
                    }
                } else if (!devices_.contains(name)) {
                    // Nodes appear before their permissions are set; a change of attributes
                    // gives them another chance.
                    openNode(name);
                }
            }
        }
    }
    if (rescan) {
        scanDirectory();
    }
    if (lost) {
        listener_->eventsLost();
    }
}

void EvdevKeyboard::openNode(const std::string& name) {
    if (std::unique_ptr<EventDevice> node = open_(directory_ / name)) {
        attach(name, std::move(node));
    }
}

void EvdevKeyboard::attach(const std::string& name, std::unique_ptr<EventDevice> device) {
    if (listener_ == nullptr) {
        return;
    }
    if (devices_.contains(name)) {
        detach(name);
    }
    const int fd = device->fd();
    devices_.emplace(name, Attached{std::move(device), EventStream{}, {}});
    loop_.watch(fd, [this, name] { readDevice(name); });
}

void EvdevKeyboard::detach(const std::string& name) {
    const auto found = devices_.find(name);
    if (found == devices_.end()) {
        return;
    }
    loop_.unwatch(found->second.device->fd());
    devices_.erase(found);
}

Modifiers EvdevKeyboard::trackedModifiers() const {
    Modifiers held{};
    for (const auto& [name, attached] : devices_) {
        held = held | modifiersOf(attached.stream.modifierKeys());
    }
    return held;
}

Modifiers EvdevKeyboard::heldModifiers() {
    Modifiers held{};
    for (auto& [name, attached] : devices_) {
        if (std::optional<KeyBits> keys = attached.device->liveKeys()) {
            held = held | modifiersOf(*keys);
        }
    }
    return held;
}

void EvdevKeyboard::readDevice(const std::string& name) {
    const auto found = devices_.find(name);
    if (found == devices_.end()) {
        return;
    }
    Attached& attached = found->second;
    bool gone = false;
    std::array<char, 64 * sizeof(input_event)> buffer;
    for (;;) {
        const std::size_t kept = attached.partial.size();
        std::copy(attached.partial.begin(), attached.partial.end(), buffer.begin());
        const ssize_t got =
            ::read(attached.device->fd(), buffer.data() + kept, buffer.size() - kept);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            break;
        }
        // An unplugged device reads as an error; a closed stream as its end.
        if (got <= 0) {
            gone = true;
            break;
        }
        const std::size_t total = kept + static_cast<std::size_t>(got);
        const std::size_t whole = total - total % sizeof(input_event);
        attached.partial.assign(buffer.begin() + static_cast<std::ptrdiff_t>(whole),
                                buffer.begin() + static_cast<std::ptrdiff_t>(total));
        for (std::size_t offset = 0; offset < whole; offset += sizeof(input_event)) {
            input_event record;
            std::memcpy(&record, buffer.data() + offset, sizeof record);
            switch (attached.stream.feed(record)) {
                case EventStream::Effect::none:
                    break;
                case EventStream::Effect::modifiers:
                    listener_->keyEvent(KeyEvent::flags(trackedModifiers()));
                    break;
                case EventStream::Effect::keyDown:
                    listener_->keyEvent(attached.stream.keyDown());
                    break;
                case EventStream::Effect::lost:
                    if (std::optional<KeyBits> keys = attached.device->liveKeys()) {
                        attached.stream.resync(*keys);
                        listener_->eventsLost();
                    } else {
                        gone = true;
                    }
                    break;
            }
            if (gone) {
                break;
            }
        }
        if (gone) {
            break;
        }
    }
    if (gone) {
        detach(name);
        listener_->eventsLost();
    }
}

}  // namespace cuewatch::evdev
