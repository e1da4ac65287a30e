#include "platform/dbus/SessionBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <cerrno>

namespace cuewatch::dbus {

namespace {

std::uint64_t nowMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Handles what has come, then waits for more until `deadline` (none: without end) or until
// `wake` is readable. False when the connection fell.
bool processOnce(sd_bus* bus, std::uint64_t deadline, int wake, bool& woken) {
    int processed = 0;
    while ((processed = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (processed < 0) {
        return false;
    }
    std::uint64_t busDeadline = UINT64_MAX;
    sd_bus_get_timeout(bus, &busDeadline);
    const std::uint64_t until = std::min(busDeadline, deadline);
    int timeout = -1;
    if (until != UINT64_MAX) {
        const std::uint64_t now = nowMicroseconds();
        timeout =
            until <= now
                ? 0
                : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
    }
    const int events = sd_bus_get_events(bus);
    if (events < 0) {
        return false;
    }
    pollfd watched[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(watched, wake >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) {
        return false;
    }
    woken = ready > 0 && wake >= 0 && watched[1].revents != 0;
    return true;
}

}  // namespace

Bus openSessionBus(std::uint64_t callLimitMicroseconds) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, callLimitMicroseconds);
    return Bus(bus);
}

std::optional<std::string> nameOwner(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int called =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s", name);
    sd_bus_error_free(&error);
    const Message owned(reply);
    const char* owner = nullptr;
    if (called < 0 || sd_bus_message_read(reply, "s", &owner) < 0 || owner == nullptr) {
        return std::nullopt;
    }
    return std::string(owner);
}

Slot watchOwner(sd_bus* bus, const std::string& name, sd_bus_message_handler_t handler,
                void* userdata) {
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        name + "'";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match(bus, &slot, rule.c_str(), handler, userdata) < 0) {
        return nullptr;
    }
    return Slot(slot);
}

std::optional<std::string> newOwner(sd_bus_message* message) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || after == nullptr) {
        return std::nullopt;
    }
    return std::string(after);
}

bool processFor(sd_bus* bus, std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const std::uint64_t deadline =
        nowMicroseconds() + static_cast<std::uint64_t>(limit.count()) * 1000;
    bool woken = false;
    while (!done()) {
        if (nowMicroseconds() >= deadline) {
            return true;
        }
        if (!processOnce(bus, deadline, -1, woken)) {
            return false;
        }
    }
    return true;
}

BusThread::BusThread(sd_bus* bus)
    : bus_(bus), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}

BusThread::~BusThread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

void BusThread::run() {
    bool woken = false;
    while (!woken) {
        if (!processOnce(bus_, UINT64_MAX, wake_.get(), woken)) {
            connected_ = false;
            return;
        }
    }
}

}  // namespace cuewatch::dbus
