#include "support/Compositors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace cuewatch::testing {

namespace {

using namespace std::chrono_literals;

constexpr uid_t unprivilegedUser = 65534;
constexpr gid_t unprivilegedGroup = 65534;

// The compositor's listening socket in its runtime folder: "wayland-<n>", not its lock file.
std::optional<std::string> waylandSocket(const std::filesystem::path& runtime) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> swayIpcSocket(const std::filesystem::path& runtime) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("sway-ipc.") && entry.is_socket()) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Exit status of a program run to its end.
int run(const std::string& program, const std::vector<std::string>& args,
        const Environment& changes) {
    ChildProcess process(program, args, changes, false);
    return process.waitForExit(10s).value_or(-1);
}

}  // namespace

Compositor::Compositor(Kind kind) : kind_(kind) {
    launch();
}

bool Compositor::start() {
    const std::string before = socketName_;
    return launch() && socketName_ == before;
}

bool Compositor::launch() {
    const bool root = ::geteuid() == 0;
    const std::filesystem::path runtime = serverRuntime_.path();
    const std::filesystem::path config = runtime / "config";
    if (kind_ == Kind::sway) {
        // No XWayland: the tests' X windows come from Xvfb, and sway would start one per test.
        std::ofstream(config) << "xwayland disable\n";
    } else {
        std::ofstream(config) << "[core]\nxwayland=false\n";
    }
    ::chmod(config.c_str(), 0644);
    if (root && ::chown(runtime.c_str(), unprivilegedUser, unprivilegedGroup) != 0) {
        return false;
    }
    ::chmod(runtime.c_str(), 0700);

    Environment environment = {{"XDG_RUNTIME_DIR", runtime.string()},
                               {"WAYLAND_DISPLAY", ""},
                               {"WAYLAND_SOCKET", ""},
                               {"DISPLAY", ""},
                               {"HOME", runtime.string()},
                               {"WLR_BACKENDS", "headless"},
                               {"WLR_RENDERER", "pixman"},
                               {"WLR_LIBINPUT_NO_DEVICES", "1"},
                               {"SWAYSOCK", ""}};
    std::vector<std::string> args;
    if (root) {
        args = {"--reuid=" + std::to_string(unprivilegedUser),
                "--regid=" + std::to_string(unprivilegedGroup), "--clear-groups"};
    }
    if (kind_ == Kind::sway) {
        args.insert(args.end(), {"sway", "-c", config.string()});
    } else {
        args.insert(args.end(), {"weston", "--backend=headless-backend.so", "--idle-time=0",
                                 "--config=" + config.string()});
    }
    auto server =
        root ? std::make_unique<ChildProcess>("/usr/bin/setpriv", args, environment, false)
             : std::make_unique<ChildProcess>(
                   "/usr/bin/" + args.front(),
                   std::vector<std::string>(args.begin() + 1, args.end()), environment, false);
    if (!server->started()) {
        return false;
    }
    socketName_.clear();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<std::string> socket = waylandSocket(runtime);
        std::optional<std::filesystem::path> ipc =
            kind_ == Kind::sway ? swayIpcSocket(runtime) : std::optional<std::filesystem::path>("");
        if (socket && ipc) {
            socketName_ = *socket;
            ipcSocket_ = *ipc;
            break;
        }
        if (server->waitForExit(50ms)) {
            return false;
        }
    }
    if (socketName_.empty()) {
        return false;
    }
    const std::filesystem::path link = clientRuntime_.path() / socketName_;
    std::error_code absent;
    std::filesystem::remove(link, absent);
    std::filesystem::create_symlink(runtime / socketName_, link);
    ::chmod(clientRuntime_.path().c_str(), 0700);
    server_ = std::move(server);
    if (kind_ == Kind::sway && !command("nop")) {
        server_.reset();
    }
    return running();
}

Compositor::~Compositor() {
    stop();
}

Environment Compositor::clientEnvironment() const {
    return {{"XDG_RUNTIME_DIR", clientRuntime_.path().string()},
            {"WAYLAND_DISPLAY", socketName_},
            {"WAYLAND_SOCKET", ""},
            {"DISPLAY", ""}};
}

bool Compositor::command(const std::string& swayCommand) const {
    return kind_ == Kind::sway && server_ &&
           run("/usr/bin/swaymsg", {"-q", swayCommand}, {{"SWAYSOCK", ipcSocket_.string()}}) == 0;
}

void Compositor::stop() {
    if (server_) {
        server_->kill(SIGTERM);
        if (!server_->waitForExit(10s)) {
            server_->kill(SIGKILL);
        }
        server_.reset();
    }
}

WaylandWindow::WaylandWindow(const Compositor& compositor, const std::string& appId,
                             const std::string& title)
    : process_(std::make_unique<ChildProcess>(WAYLAND_WINDOW_BINARY,
                                              std::vector<std::string>{appId, title},
                                              compositor.clientEnvironment())) {}

bool WaylandWindow::retitle(const std::string& title) {
    return process_ && process_->write(title + "\n");
}

void WaylandWindow::close() {
    if (process_) {
        process_->closeInput();
        if (!process_->waitForExit(10s)) {
            process_->kill(SIGKILL);
        }
        process_.reset();
    }
}

}  // namespace cuewatch::testing
