#include "platform/x11/X11WindowSystem.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <cstring>

namespace cuewatch::x11 {

namespace {

struct ReplyFree {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, ReplyFree>;

struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

std::optional<std::string> propertyText(Reply<xcb_get_property_reply_t> reply) {
    if (!reply || reply->type == XCB_NONE || reply->format != 8) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    return std::string(bytes, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::optional<std::int32_t> validPid(std::uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFF) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(pid);
}

}  // namespace

std::string latin1ToUtf8(std::string_view latin1) {
    std::string utf8;
    utf8.reserve(latin1.size());
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8.push_back(c);
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return utf8;
}

struct X11WindowSystem::Connection {
    std::unique_ptr<xcb_connection_t, Disconnect> xcb;
    xcb_ewmh_connection_t ewmh{};
    bool ewmhReady = false;
    int screen = 0;
    // The server tells which process owns a client's windows (X-Resource 1.2): it has the pid
    // of a local client from the kernel, where _NET_WM_PID is only what the client says.
    bool serverKnowsOwners = false;

    ~Connection() {
        if (ewmhReady) {
            xcb_ewmh_connection_wipe(&ewmh);
        }
    }

    bool broken() const { return xcb_connection_has_error(xcb.get()) != 0; }

    // Nothing is asked to be sent events, but every client gets some (keyboard mapping
    // changes, errors of requests nobody waits for); unread they would pile up.
    void dropEvents() const {
        while (xcb_generic_event_t* event = xcb_poll_for_event(xcb.get())) {
            std::free(event);
        }
    }

    bool askServerKnowsOwners() {
        const xcb_query_extension_reply_t* extension =
            xcb_get_extension_data(xcb.get(), &xcb_res_id);
        if (extension == nullptr || extension->present == 0) {
            return false;
        }
        Reply<xcb_res_query_version_reply_t> version(xcb_res_query_version_reply(
            xcb.get(), xcb_res_query_version(xcb.get(), 1, 2), nullptr));
        return version && (version->server_major > 1 ||
                           (version->server_major == 1 && version->server_minor >= 2));
    }

    // The owner of one window, asked now and answered by `ownerReply`, so that the requests of
    // many windows can go out together.
    struct OwnerRequest {
        xcb_res_query_client_ids_cookie_t fromServer{};
        xcb_get_property_cookie_t claimed{};
    };

    OwnerRequest askOwner(xcb_window_t window) {
        OwnerRequest request;
        if (serverKnowsOwners) {
            const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            request.fromServer = xcb_res_query_client_ids(xcb.get(), 1, &spec);
        } else {
            request.claimed = xcb_ewmh_get_wm_pid(&ewmh, window);
        }
        return request;
    }

    // A client of another machine, or one the server cannot tell, has no owner here: its own
    // claim would name a process of that machine.
    std::optional<std::int32_t> ownerReply(const OwnerRequest& request) {
        if (!serverKnowsOwners) {
            std::uint32_t pid = 0;
            if (xcb_ewmh_get_wm_pid_reply(&ewmh, request.claimed, &pid, nullptr) == 0) {
                return std::nullopt;
            }
            return validPid(pid);
        }
        Reply<xcb_res_query_client_ids_reply_t> reply(
            xcb_res_query_client_ids_reply(xcb.get(), request.fromServer, nullptr));
        if (!reply) {
            return std::nullopt;
        }
        for (xcb_res_client_id_value_iterator_t id =
                 xcb_res_query_client_ids_ids_iterator(reply.get());
             id.rem > 0; xcb_res_client_id_value_next(&id)) {
            if ((id.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                xcb_res_client_id_value_value_length(id.data) >= 1) {
                return validPid(xcb_res_client_id_value_value(id.data)[0]);
            }
        }
        return std::nullopt;
    }
};

X11WindowSystem::X11WindowSystem() = default;

X11WindowSystem::~X11WindowSystem() = default;

X11WindowSystem::Connection* X11WindowSystem::connected() {
    if (connection_) {
        // Reading what is pending is also what notices a server that has gone.
        connection_->dropEvents();
        if (!connection_->broken()) {
            return connection_.get();
        }
    }
    connection_.reset();
    auto connection = std::make_unique<Connection>();
    connection->xcb.reset(xcb_connect(nullptr, &connection->screen));
    if (connection->broken()) {
        return nullptr;
    }
    xcb_intern_atom_cookie_t* cookies =
        xcb_ewmh_init_atoms(connection->xcb.get(), &connection->ewmh);
    if (cookies == nullptr) {
        return nullptr;
    }
    if (xcb_ewmh_init_atoms_replies(&connection->ewmh, cookies, nullptr) == 0) {
        return nullptr;
    }
    connection->ewmhReady = true;
    connection->serverKnowsOwners = connection->askServerKnowsOwners();
    connection_ = std::move(connection);
    return connection_.get();
}

bool X11WindowSystem::titleAccess() {
    return connected() != nullptr;
}

std::optional<WindowOwner> X11WindowSystem::frontmostOwner() {
    Connection* connection = connected();
    if (connection == nullptr) {
        return std::nullopt;
    }
    xcb_window_t active = XCB_WINDOW_NONE;
    xcb_ewmh_connection_t* ewmh = &connection->ewmh;
    if (xcb_ewmh_get_active_window_reply(ewmh, xcb_ewmh_get_active_window(ewmh, connection->screen),
                                         &active, nullptr) == 0 ||
        active == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    if (std::optional<std::int32_t> pid = connection->ownerReply(connection->askOwner(active))) {
        return WindowOwner{pid};
    }
    return std::nullopt;
}

std::optional<std::vector<WindowFacts>> X11WindowSystem::onScreenWindows() {
    Connection* connection = connected();
    if (connection == nullptr) {
        return std::nullopt;
    }
    xcb_connection_t* xcb = connection->xcb.get();
    xcb_ewmh_connection_t* ewmh = &connection->ewmh;

    xcb_ewmh_get_windows_reply_t stacking{};
    if (xcb_ewmh_get_client_list_stacking_reply(
            ewmh, xcb_ewmh_get_client_list_stacking(ewmh, connection->screen), &stacking,
            nullptr) == 0) {
        return std::nullopt;
    }
    const std::vector<xcb_window_t> bottomFirst(stacking.windows,
                                                stacking.windows + stacking.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&stacking);

    struct Pending {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t type;
        xcb_get_property_cookie_t netName;
        xcb_get_property_cookie_t name;
        Connection::OwnerRequest owner;
    };
    constexpr std::uint32_t titleWords = maxTitleBytes / 4;
    // All requests go out before the first answer is awaited: one round trip for the list.
    std::vector<Pending> pending;
    pending.reserve(bottomFirst.size());
    for (auto window = bottomFirst.rbegin(); window != bottomFirst.rend(); ++window) {
        pending.push_back(Pending{
            xcb_get_window_attributes(xcb, *window),
            xcb_ewmh_get_wm_window_type(ewmh, *window),
            xcb_get_property(xcb, 0, *window, ewmh->_NET_WM_NAME, ewmh->UTF8_STRING, 0, titleWords),
            xcb_get_property(xcb, 0, *window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                             titleWords),
            connection->askOwner(*window),
        });
    }

    std::vector<WindowFacts> windows;
    for (const Pending& request : pending) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(xcb, request.attributes, nullptr));
        xcb_ewmh_get_atoms_reply_t types{};
        const bool typed =
            xcb_ewmh_get_wm_window_type_reply(ewmh, request.type, &types, nullptr) != 0;
        std::vector<xcb_atom_t> typeList;
        if (typed) {
            typeList.assign(types.atoms, types.atoms + types.atoms_len);
            xcb_ewmh_get_atoms_reply_wipe(&types);
        }
        Reply<xcb_get_property_reply_t> netName(
            xcb_get_property_reply(xcb, request.netName, nullptr));
        Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(xcb, request.name, nullptr));
        const std::optional<std::int32_t> owner = connection->ownerReply(request.owner);

        // A window that is gone by now gives no attributes.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
            continue;
        }
        // The first type is the one the window wants most.
        if (!typeList.empty() && typeList.front() == ewmh->_NET_WM_WINDOW_TYPE_DESKTOP) {
            continue;
        }
        WindowFacts facts;
        facts.normal = typeList.empty() || typeList.front() == ewmh->_NET_WM_WINDOW_TYPE_NORMAL;
        facts.owner.pid = owner;
        const bool nameIsLatin1 = name && name->type == XCB_ATOM_STRING;
        std::optional<std::string> netTitle = propertyText(std::move(netName));
        if (netTitle && !netTitle->empty()) {
            facts.title = std::move(netTitle);
        } else if (std::optional<std::string> title = propertyText(std::move(name))) {
            facts.title = nameIsLatin1 ? latin1ToUtf8(*title) : std::move(*title);
        } else {
            facts.title = std::move(netTitle);
        }
        windows.push_back(std::move(facts));
    }
    if (connection->broken()) {
        connection_.reset();
        return std::nullopt;
    }
    return windows;
}

}  // namespace cuewatch::x11
