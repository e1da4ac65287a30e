#include "support/TestDesktop.h"

#include <xcb/xcb_icccm.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace cuewatch::testing {

TestDesktop::TestDesktop(const std::string& display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) {
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber; ++i) {
        xcb_screen_next(&screens);
    }
    screen_ = screens.data;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection_, &ewmh_);
    ready_ = cookies != nullptr && xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
}

TestDesktop::~TestDesktop() {
    if (ready_) {
        xcb_ewmh_connection_wipe(&ewmh_);
    }
    xcb_disconnect(connection_);
}

xcb_window_t TestDesktop::create(const WindowSpec& spec) {
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    if (spec.netName) {
        xcb_ewmh_set_wm_name(&ewmh_, window, static_cast<std::uint32_t>(spec.netName->size()),
                             spec.netName->data());
    }
    if (spec.name) {
        xcb_icccm_set_wm_name(connection_, window, XCB_ATOM_STRING, 8,
                              static_cast<std::uint32_t>(spec.name->size()), spec.name->data());
    }
    if (spec.pid) {
        xcb_ewmh_set_wm_pid(&ewmh_, window, *spec.pid);
    }
    if (spec.type != Type::none) {
        xcb_atom_t type = ewmh_._NET_WM_WINDOW_TYPE_NORMAL;
        if (spec.type == Type::dock) {
            type = ewmh_._NET_WM_WINDOW_TYPE_DOCK;
        } else if (spec.type == Type::desktop) {
            type = ewmh_._NET_WM_WINDOW_TYPE_DESKTOP;
        }
        xcb_ewmh_set_wm_window_type(&ewmh_, window, 1, &type);
    }
    if (spec.mapped) {
        xcb_map_window(connection_, window);
    }
    return window;
}

void TestDesktop::rename(xcb_window_t window, const std::string& netName) {
    xcb_ewmh_set_wm_name(&ewmh_, window, static_cast<std::uint32_t>(netName.size()),
                         netName.data());
}

void TestDesktop::setStacking(const std::vector<xcb_window_t>& bottomFirst) {
    std::vector<xcb_window_t> windows = bottomFirst;
    xcb_ewmh_set_client_list_stacking(&ewmh_, 0, static_cast<std::uint32_t>(windows.size()),
                                      windows.data());
}

void TestDesktop::setActive(xcb_window_t window) {
    xcb_ewmh_set_active_window(&ewmh_, 0, window);
}

void TestDesktop::showAloneInFront(xcb_window_t window) {
    setStacking({window});
    setActive(window);
    sync();
}

void TestDesktop::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

OwnedWindow::OwnedWindow(const std::string& display, const std::string& name,
                         const std::string& title, std::uint32_t claimedPid) {
    const std::filesystem::path program = dir_.path() / name;
    std::filesystem::copy_file("/bin/sleep", program);
    process_ = std::make_unique<ChildProcess>(
        WINDOW_OWNER_BINARY,
        std::vector<std::string>{title, std::to_string(claimedPid), "--", program.string(), "600"},
        Environment{{"DISPLAY", display}}, false);
    const std::optional<std::string> id =
        process_->waitForLine([](const std::string&) { return true; }, std::chrono::seconds(20));
    if (id && !id->empty()) {
        window_ = static_cast<xcb_window_t>(std::stoul(*id));
    }
}

}  // namespace cuewatch::testing
