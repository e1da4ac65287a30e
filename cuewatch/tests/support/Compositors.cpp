#include "support/Compositors.h"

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
constexpr auto startLimit = 20s;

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
        if (entry.path().filename().string().starts_with("sway-ipc.") && entry.is_socket()) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Exit status of a program run to its end, and what it wrote.
std::pair<int, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                const Environment& changes) {
    ChildProcess process(program, args, changes, false);
    const std::vector<std::string> lines = process.allLines(10s);
    std::string output;
    for (const std::string& line : lines) {
        output += line + "\n";
    }
    return {process.waitForExit(10s).value_or(-1), output};
}

template <typename Ready>
bool waitUntil(ChildProcess& server, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        if (server.waitForExit(50ms)) {
            return false;
        }
    }
    return false;
}

}  // namespace

std::string compositorName(Compositor::Kind kind) {
    switch (kind) {
        case Compositor::Kind::sway:
            return "sway";
        case Compositor::Kind::kwin:
            return "kwin";
        case Compositor::Kind::gnome:
            return "gnome";
        case Compositor::Kind::gnomeWithoutExtension:
            return "gnomeWithoutExtension";
        case Compositor::Kind::weston:
            return "weston";
    }
    return "unknown";
}

Compositor::Compositor(Kind kind) : kind_(kind) {
    launch();
}

Compositor::~Compositor() {
    stop();
    for (auto* bus : {&bus_, &systemBus_}) {
        if (*bus) {
            (*bus)->kill(SIGTERM);
            (*bus)->waitForExit(5s);
        }
    }
}

bool Compositor::start() {
    const std::string before = socketName_;
    return launch() && socketName_ == before;
}

bool Compositor::launch() {
    const std::filesystem::path runtime = serverRuntime_.path();
    ::chmod(runtime.c_str(), 0700);
    Environment environment = {{"XDG_RUNTIME_DIR", runtime.string()},
                               {"WAYLAND_DISPLAY", ""},
                               {"WAYLAND_SOCKET", ""},
                               {"DISPLAY", ""},
                               {"HOME", runtime.string()},
                               {"XDG_CONFIG_HOME", (runtime / "config").string()},
                               {"XDG_CACHE_HOME", (runtime / "cache").string()},
                               {"XDG_DATA_HOME", (runtime / "data").string()},
                               {"DBUS_SESSION_BUS_ADDRESS", ""},
                               {"SWAYSOCK", ""}};
    bool launched = false;
    switch (kind_) {
        case Kind::sway:
            launched = launchSway(environment);
            break;
        case Kind::kwin:
            launched = launchKWin(environment);
            break;
        case Kind::gnome:
        case Kind::gnomeWithoutExtension:
            launched = launchGnome(environment);
            break;
        case Kind::weston:
            launched = launchWeston(environment);
            break;
    }
    if (!launched) {
        server_.reset();
        return false;
    }
    const std::filesystem::path link = clientRuntime_.path() / socketName_;
    std::error_code absent;
    std::filesystem::remove(link, absent);
    std::filesystem::create_symlink(runtime / socketName_, link);
    ::chmod(clientRuntime_.path().c_str(), 0700);
    return true;
}

bool Compositor::launchSway(const Environment& environment) {
    const std::filesystem::path runtime = serverRuntime_.path();
    const std::filesystem::path config = runtime / "sway.conf";
    // No XWayland: the tests' X windows come from Xvfb.
    std::ofstream(config) << "xwayland disable\n";
    ::chmod(config.c_str(), 0644);
    Environment swayEnvironment = environment;
    swayEnvironment.insert_or_assign("WLR_BACKENDS", "headless");
    swayEnvironment.insert_or_assign("WLR_RENDERER", "pixman");
    swayEnvironment.insert_or_assign("WLR_LIBINPUT_NO_DEVICES", "1");
    const std::vector<std::string> sway = {"/usr/bin/sway", "-c", config.string()};
    if (::geteuid() == 0) {
        if (::chown(runtime.c_str(), unprivilegedUser, unprivilegedGroup) != 0) {
            return false;
        }
        std::vector<std::string> args = {"--reuid=" + std::to_string(unprivilegedUser),
                                         "--regid=" + std::to_string(unprivilegedGroup),
                                         "--clear-groups"};
        args.insert(args.end(), sway.begin(), sway.end());
        server_ = std::make_unique<ChildProcess>("/usr/bin/setpriv", args, swayEnvironment, false);
    } else {
        server_ = std::make_unique<ChildProcess>(
            sway.front(), std::vector<std::string>(sway.begin() + 1, sway.end()), swayEnvironment,
            false);
    }
    const bool up = waitUntil(*server_, [&] {
        std::optional<std::string> socket = waylandSocket(runtime);
        std::optional<std::filesystem::path> ipc = swayIpcSocket(runtime);
        if (socket && ipc) {
            socketName_ = *socket;
            ipcSocket_ = *ipc;
        }
        return socket && ipc;
    });
    return up &&
           run("/usr/bin/swaymsg", {"-q", "nop"}, {{"SWAYSOCK", ipcSocket_.string()}}).first == 0;
}

bool Compositor::startBus(const Environment& environment) {
    if (bus_) {
        return true;
    }
    const std::filesystem::path socket = serverRuntime_.path() / "bus";
    bus_ = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socket.string()},
        environment, false);
    return waitUntil(*bus_, [&] { return std::filesystem::exists(socket); });
}

std::string Compositor::busAddress() const {
    return "unix:path=" + (serverRuntime_.path() / "bus").string();
}

bool Compositor::launchKWin(const Environment& environment) {
    if (!startBus(environment)) {
        return false;
    }
    // Debian's kwin_wayland carries a file capability that a container without it refuses to
    // run; a copy carries none.
    const std::filesystem::path kwin = serverRuntime_.path() / "kwin_wayland";
    std::error_code error;
    std::filesystem::copy_file("/usr/bin/kwin_wayland", kwin,
                               std::filesystem::copy_options::skip_existing, error);
    if (error) {
        return false;
    }
    Environment kwinEnvironment = environment;
    kwinEnvironment.insert_or_assign("DBUS_SESSION_BUS_ADDRESS", busAddress());
    // QPainter: half the memory of the software OpenGL path.
    kwinEnvironment.insert_or_assign("KWIN_COMPOSE", "Q");
    socketName_ = "wayland-cuewatch";
    server_ = std::make_unique<ChildProcess>(
        kwin, std::vector<std::string>{"--virtual", "--no-lockscreen", "--socket", socketName_},
        kwinEnvironment, false);
    // Ready once its scripting answers, which comes after the name on the bus.
    return waitUntil(*server_, [&] {
        return run("/usr/bin/dbus-send",
                   {"--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
                    "org.kde.kwin.Scripting.isScriptLoaded", "string:none"},
                   {{"DBUS_SESSION_BUS_ADDRESS", busAddress()}})
                   .first == 0;
    });
}

bool Compositor::startSystemBus() {
    if (systemBus_) {
        return true;
    }
    // Without a system bus the shell does not start; an empty one stands for it (no login
    // manager, no accounts service: their names simply have no owner).
    const std::filesystem::path socket = serverRuntime_.path() / "system_bus";
    const std::filesystem::path config = serverRuntime_.path() / "system-bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/"
                             "busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    systemBus_ = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--nopidfile"},
        Environment{}, false);
    return waitUntil(*systemBus_, [&] { return std::filesystem::exists(socket); });
}

bool Compositor::gnomeAnswers(const std::string& method, const std::vector<std::string>& args,
                              const std::string& expected) const {
    // dbus-send takes the object path, then the method, then the arguments.
    std::vector<std::string> call = {"--session", "--print-reply", "--dest=org.gnome.Shell",
                                     args.front(), method};
    call.insert(call.end(), args.begin() + 1, args.end());
    const auto [status, reply] =
        run("/usr/bin/dbus-send", call, {{"DBUS_SESSION_BUS_ADDRESS", busAddress()}});
    return status == 0 && reply.find(expected) != std::string::npos;
}

bool Compositor::launchGnome(const Environment& environment) {
    // Services the bus starts (dconf's, which keeps the settings) get the session's folders.
    if (!startBus(environment) || !startSystemBus()) {
        return false;
    }
    const std::filesystem::path runtime = serverRuntime_.path();
    const std::string extension = std::filesystem::path(GNOME_EXTENSION_43).filename().string();
    const std::filesystem::path installed = runtime / "data/gnome-shell/extensions" / extension;
    std::filesystem::create_directories(installed);
    std::error_code error;
    std::filesystem::copy(GNOME_EXTENSION_43, installed,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          error);
    if (error) {
        return false;
    }
    Environment gnomeEnvironment = environment;
    gnomeEnvironment.insert_or_assign("DBUS_SESSION_BUS_ADDRESS", busAddress());
    gnomeEnvironment.insert_or_assign("DBUS_SYSTEM_BUS_ADDRESS",
                                      "unix:path=" + (runtime / "system_bus").string());
    gnomeEnvironment.insert_or_assign("XDG_SESSION_TYPE", "wayland");
    gnomeEnvironment.insert_or_assign("XDG_CURRENT_DESKTOP", "GNOME");
    gnomeEnvironment.insert_or_assign("NO_AT_BRIDGE", "1");
    // Settings go to a private dconf database, which the shell reads as it starts.
    const bool enable = kind_ == Kind::gnome;
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"enabled-extensions", enable ? "['" + extension + "']" : "@as []"},
             {"disable-user-extensions", "false"}}) {
        if (run("/usr/bin/gsettings", {"set", "org.gnome.shell", key, value}, gnomeEnvironment)
                .first != 0) {
            return false;
        }
    }
    socketName_ = "wayland-cuewatch";
    // Unsafe mode opens the shell's Eval, through which the test moves the focus as a user
    // would; nothing of the extension's depends on it.
    server_ = std::make_unique<ChildProcess>(
        "/usr/bin/gnome-shell",
        std::vector<std::string>{"--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                 "1280x720", "--wayland-display", socketName_, "--unsafe-mode"},
        gnomeEnvironment, false);
    // The shell starts in the overview, where new windows get no focus; once it has shown it,
    // it can be left.
    const std::vector<std::string> overview = {"/org/gnome/Shell",
                                               "org.freedesktop.DBus.Properties.Get",
                                               "string:org.gnome.Shell", "string:OverviewActive"};
    if (!waitUntil(*server_, [&] {
            return gnomeAnswers(overview[1], {overview[0], overview[2], overview[3]},
                                "boolean true");
        })) {
        return false;
    }
    if (enable && !waitUntil(*server_, [&] {
            return gnomeAnswers("com.halvexlabs.WindowFacts.GetWindows",
                                {"/com/halvexlabs/WindowFacts"}, "array");
        })) {
        return false;
    }
    return waitUntil(*server_, [&] {
        gnomeAnswers("org.freedesktop.DBus.Properties.Set",
                     {"/org/gnome/Shell", "string:org.gnome.Shell", "string:OverviewActive",
                      "variant:boolean:false"},
                     "");
        return gnomeAnswers(overview[1], {overview[0], overview[2], overview[3]}, "boolean false");
    });
}

bool Compositor::launchWeston(const Environment& environment) {
    const std::filesystem::path config = serverRuntime_.path() / "weston.ini";
    std::ofstream(config) << "[core]\nxwayland=false\n";
    server_ = std::make_unique<ChildProcess>(
        "/usr/bin/weston",
        std::vector<std::string>{"--backend=headless-backend.so", "--idle-time=0",
                                 "--config=" + config.string()},
        environment, false);
    return waitUntil(*server_, [&] {
        std::optional<std::string> socket = waylandSocket(serverRuntime_.path());
        socketName_ = socket.value_or("");
        return socket.has_value();
    });
}

Environment Compositor::clientEnvironment() const {
    return {{"XDG_RUNTIME_DIR", clientRuntime_.path().string()},
            {"WAYLAND_DISPLAY", socketName_},
            {"WAYLAND_SOCKET", ""},
            {"DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", bus_ ? busAddress() : ""}};
}

bool Compositor::focus(const std::string& appId) const {
    if (!server_) {
        return false;
    }
    if (kind_ == Kind::sway) {
        return run("/usr/bin/swaymsg", {"-q", "[app_id=\"" + appId + "\"] focus"},
                   {{"SWAYSOCK", ipcSocket_.string()}})
                   .first == 0;
    }
    if (kind_ == Kind::gnome || kind_ == Kind::gnomeWithoutExtension) {
        return gnomeAnswers(
            "org.gnome.Shell.Eval",
            {"/org/gnome/Shell",
             "string:global.display.list_all_windows().find(w => w.get_wm_class() "
             "=== '" +
                 appId + "').activate(global.display.get_current_time_roundtrip())"},
            "boolean true");
    }
    if (kind_ == Kind::kwin) {
        return runKWinScript(
            "var list = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
            "for (var i = 0; i < list.length; ++i) {\n"
            "    if (list[i].resourceClass == \"" +
            appId +
            "\") {\n"
            "        if (workspace.windowList) { workspace.activeWindow = list[i]; }\n"
            "        else { workspace.activeClient = list[i]; }\n"
            "    }\n"
            "}\n");
    }
    return false;
}

bool Compositor::runKWinScript(const std::string& text) const {
    static int scripts = 0;
    const std::string name = "cuewatch-test-" + std::to_string(++scripts);
    const std::filesystem::path file = serverRuntime_.path() / (name + ".js");
    std::ofstream(file) << text;
    const Environment bus = {{"DBUS_SESSION_BUS_ADDRESS", busAddress()}};
    const auto [loaded, reply] =
        run("/usr/bin/dbus-send",
            {"--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
             "org.kde.kwin.Scripting.loadScript", "string:" + file.string(), "string:" + name},
            bus);
    const std::size_t number = reply.find("int32 ");
    if (loaded != 0 || number == std::string::npos) {
        return false;
    }
    const std::string id = std::to_string(std::stoi(reply.substr(number + 6)));
    const bool ran = run("/usr/bin/dbus-send",
                         {"--session", "--print-reply", "--dest=org.kde.KWin", "/" + id,
                          "org.kde.kwin.Script.run"},
                         bus)
                         .first == 0;
    run("/usr/bin/dbus-send",
        {"--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
         "org.kde.kwin.Scripting.unloadScript", "string:" + name},
        bus);
    return ran;
}

bool Compositor::kwinScriptLoaded(const std::string& name) const {
    const auto [status, reply] =
        run("/usr/bin/dbus-send",
            {"--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
             "org.kde.kwin.Scripting.isScriptLoaded", "string:" + name},
            {{"DBUS_SESSION_BUS_ADDRESS", busAddress()}});
    return status == 0 && reply.find("boolean true") != std::string::npos;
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
