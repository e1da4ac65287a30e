// An application with one window: connects to $DISPLAY, makes a mapped window titled by the
// first argument that claims the pid in the second (_NET_WM_PID; 0 claims nothing), writes the
// window's id on standard output, and then becomes the program after "--", which keeps the
// connection and so the window. The X server knows the window's owner by the process that
// connected, which is that program's: this is how a test gives a window to a named process.

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: %s TITLE CLAIMED_PID -- PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::string title = argv[1];
    const auto claimed = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));

    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber; ++i) {
        xcb_screen_next(&screens);
    }
    xcb_ewmh_connection_t ewmh{};
    if (xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(connection, &ewmh), nullptr) == 0) {
        std::fprintf(stderr, "no EWMH atoms\n");
        return 1;
    }
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 100, 100,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screens.data->root_visual, 0, nullptr);
    xcb_ewmh_set_wm_name(&ewmh, window, static_cast<std::uint32_t>(title.size()), title.data());
    if (claimed != 0) {
        xcb_ewmh_set_wm_pid(&ewmh, window, claimed);
    }
    xcb_map_window(connection, window);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (xcb_connection_has_error(connection) != 0) {
        return 1;
    }

    std::printf("%u\n", window);
    std::fflush(stdout);
    const int fd = xcb_get_file_descriptor(connection);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    ::execv(argv[4], argv + 4);
    std::perror("exec");
    return 1;
}
