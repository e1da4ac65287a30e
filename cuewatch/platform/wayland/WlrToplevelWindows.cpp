#include "platform/wayland/WlrToplevelWindows.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace cuewatch::wayland {

namespace {

constexpr std::uint32_t highestVersionKnown = 3;

struct DisplayDisconnect {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDestroy {
    void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
struct ManagerDestroy {
    void operator()(zwlr_foreign_toplevel_manager_v1* manager) const {
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
    }
};
struct HandleDestroy {
    void operator()(zwlr_foreign_toplevel_handle_v1* handle) const {
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    }
};

}  // namespace

struct WlrToplevelWindows::Session {
    struct Toplevel {
        Session* session;
        std::uint32_t id;
        std::unique_ptr<zwlr_foreign_toplevel_handle_v1, HandleDestroy> handle;
    };

    explicit Session(WlrToplevelWindows& windows) : windows(windows) {}

    template <typename Change>
    void change(Change&& apply) {
        const std::lock_guard lock(windows.mutex_);
        apply(windows.list_);
    }

    // Declared in the order they may be destroyed in reverse: every object before its display.
    WlrToplevelWindows& windows;
    std::unique_ptr<wl_display, DisplayDisconnect> display;
    std::unique_ptr<wl_registry, RegistryDestroy> registry;
    std::unique_ptr<zwlr_foreign_toplevel_manager_v1, ManagerDestroy> manager;
    std::map<std::uint32_t, std::unique_ptr<Toplevel>> toplevels;
    std::uint32_t managerName = 0;
    std::uint32_t managerVersion = 0;
    std::uint32_t lastId = 0;
    bool finished = false;

    static void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* session = static_cast<Session*>(data);
        if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
            session->managerName = name;
            session->managerVersion = std::min(version, highestVersionKnown);
        }
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registryListener = {global, globalRemove};

    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                         zwlr_foreign_toplevel_handle_v1* handle) {
        auto* session = static_cast<Session*>(data);
        const std::uint32_t id = ++session->lastId;
        auto entry = std::make_unique<Toplevel>(Toplevel{session, id, {handle, HandleDestroy{}}});
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, entry.get());
        session->toplevels.emplace(id, std::move(entry));
        session->change([id](ToplevelList& list) { list.add(id); });
    }
    static void finish(void* data, zwlr_foreign_toplevel_manager_v1*) {
        static_cast<Session*>(data)->finished = true;
    }
    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerListener = {toplevel, finish};

    static void title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        auto* toplevel = static_cast<Toplevel*>(data);
        toplevel->session->change(
            [&](ToplevelList& list) { list.setTitle(toplevel->id, title ? title : ""); });
    }
    static void appId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
        auto* toplevel = static_cast<Toplevel*>(data);
        toplevel->session->change(
            [&](ToplevelList& list) { list.setAppId(toplevel->id, appId ? appId : ""); });
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* toplevel = static_cast<Toplevel*>(data);
        bool activated = false;
        bool minimized = false;
        const auto* values = static_cast<const std::uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
            activated |= values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
            minimized |= values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED;
        }
        toplevel->session->change(
            [&](ToplevelList& list) { list.setStates(toplevel->id, activated, minimized); });
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* toplevel = static_cast<Toplevel*>(data);
        toplevel->session->change([&](ToplevelList& list) { list.done(toplevel->id); });
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* toplevel = static_cast<Toplevel*>(data);
        Session* session = toplevel->session;
        const std::uint32_t id = toplevel->id;
        session->change([id](ToplevelList& list) { list.close(id); });
        session->toplevels.erase(id);
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
    static constexpr zwlr_foreign_toplevel_handle_v1_listener handleListener = {
        title, appId, outputEnter, outputLeave, state, done, closed, parent};
};

std::unique_ptr<WlrToplevelWindows> WlrToplevelWindows::open() {
    std::unique_ptr<WlrToplevelWindows> windows(new WlrToplevelWindows());
    windows->session_ = windows->connect();
    if (!windows->session_ || !windows->wake_) {
        return nullptr;
    }
    windows->reader_ = std::thread([raw = windows.get()] { raw->read(); });
    return windows;
}

WlrToplevelWindows::WlrToplevelWindows() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WlrToplevelWindows::~WlrToplevelWindows() {
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
        reader_.join();
    }
}

std::unique_ptr<WlrToplevelWindows::Session> WlrToplevelWindows::connect() {
    auto session = std::make_unique<Session>(*this);
    session->display.reset(wl_display_connect(nullptr));
    if (!session->display) {
        return nullptr;
    }
    wl_display* display = session->display.get();
    session->registry.reset(wl_display_get_registry(display));
    wl_registry_add_listener(session->registry.get(), &Session::registryListener, session.get());
    if (wl_display_roundtrip(display) < 0 || session->managerName == 0) {
        return nullptr;
    }
    session->manager.reset(static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(session->registry.get(), session->managerName,
                         &zwlr_foreign_toplevel_manager_v1_interface, session->managerVersion)));
    zwlr_foreign_toplevel_manager_v1_add_listener(session->manager.get(), &Session::managerListener,
                                                  session.get());
    {
        const std::lock_guard lock(mutex_);
        list_.clear();
    }
    // The compositor announces every toplevel it has right after the bind.
    if (wl_display_roundtrip(display) < 0 || session->finished) {
        return nullptr;
    }
    const std::lock_guard lock(mutex_);
    connected_ = true;
    return session;
}

void WlrToplevelWindows::read() {
    while (true) {
        if (!session_) {
            if (!pause()) {
                return;
            }
            session_ = connect();
            continue;
        }
        wl_display* display = session_->display.get();
        bool lost = false;
        while (!lost && wl_display_prepare_read(display) != 0) {
            lost = wl_display_dispatch_pending(display) < 0;
        }
        if (!lost) {
            // Replies to closed toplevels wait to be sent; a full socket is tried again later.
            wl_display_flush(display);
            pollfd watched[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const int ready = ::poll(watched, 2, -1);
            if (ready > 0 && watched[1].revents != 0) {
                wl_display_cancel_read(display);
                return;
            }
            if (ready > 0 && watched[0].revents != 0) {
                lost = wl_display_read_events(display) < 0;
            } else {
                wl_display_cancel_read(display);
            }
            lost = lost || wl_display_dispatch_pending(display) < 0 || session_->finished;
        }
        if (lost) {
            {
                const std::lock_guard lock(mutex_);
                connected_ = false;
                list_.clear();
            }
            session_.reset();
        }
    }
}

bool WlrToplevelWindows::pause() {
    pollfd watched = {wake_.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, 1000);
    return ready == 0 || (ready < 0 && errno == EINTR);
}

bool WlrToplevelWindows::titleAccess() {
    const std::lock_guard lock(mutex_);
    return connected_;
}

std::optional<WindowOwner> WlrToplevelWindows::frontmostOwner() {
    const std::lock_guard lock(mutex_);
    return connected_ ? list_.focusedOwner() : std::nullopt;
}

std::optional<std::vector<WindowFacts>> WlrToplevelWindows::onScreenWindows() {
    const std::lock_guard lock(mutex_);
    if (!connected_) {
        return std::nullopt;
    }
    return list_.onScreen();
}

}  // namespace cuewatch::wayland
