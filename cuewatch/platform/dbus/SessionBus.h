#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/UniqueFd.h"

namespace cuewatch::dbus {

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// The user's session bus (DBUS_SESSION_BUS_ADDRESS), with calls that wait at most `callLimit`:
// a peer that hangs must not hold the watcher up for long.
Bus openSessionBus(std::uint64_t callLimitMicroseconds = 2'000'000);

// Who owns `name` now: its unique name, or nothing.
std::optional<std::string> nameOwner(sd_bus* bus, const char* name);

// Has `handler` called with each NameOwnerChanged signal of `name`; null when the bus refuses.
Slot watchOwner(sd_bus* bus, const std::string& name, sd_bus_message_handler_t handler,
                void* userdata);

// The owner a NameOwnerChanged signal names now: empty when the name is gone, no value when the
// message says nothing readable.
std::optional<std::string> newOwner(sd_bus_message* message);

// Handles a bus's messages on a thread of its own until it is destroyed; the handlers added
// to the bus before run on that thread. Nothing else may use the bus meanwhile.
class BusThread {
  public:
    explicit BusThread(sd_bus* bus);
    ~BusThread();
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    // Whether the bus connection still stands.
    bool connected() const { return connected_; }

  private:
    void run();

    sd_bus* bus_;
    UniqueFd wake_;
    std::atomic<bool> connected_{true};
    std::thread thread_;
};

// Handles the bus's messages as they come, for up to `limit` or until `done` says so; false
// when the connection fell.
bool processFor(sd_bus* bus, std::chrono::milliseconds limit, const std::function<bool()>& done);

}  // namespace cuewatch::dbus
