#include "support/Servers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace cuewatch::testing {

namespace {

using namespace std::chrono_literals;

bool socketAccepts(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

template <typename Ready>
bool waitUntil(Ready ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

}  // namespace

std::string serverName(AudioServerKind kind) {
    switch (kind) {
        case AudioServerKind::pulseAudio:
            return "pulseaudio";
        case AudioServerKind::pipeWire:
            return "pipewire";
        case AudioServerKind::pipeWire14:
            return "pipewire14";
    }
    return "unknown";
}

PulseServer::PulseServer(AudioServerKind kind) : kind_(kind) {
    if (kind == AudioServerKind::pulseAudio) {
        std::ofstream(dir_.path() / "server.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket="
            << (dir_.path() / "native").string() << "\n"
            << "load-module module-null-sink sink_name=test_speakers\n"
            << "load-module module-null-source source_name=" << microphone << "\n";
    } else {
        // The same devices, and the PulseAudio service on the same socket.
        std::filesystem::create_directories(dir_.path() / "config/pipewire/pipewire.conf.d");
        std::filesystem::create_directories(dir_.path() / "config/pipewire/pipewire-pulse.conf.d");
        std::ofstream(dir_.path() / "config/pipewire/pipewire.conf.d/10-devices.conf")
            << "context.objects = [\n"
               "  { factory = adapter args = { factory.name = support.null-audio-sink\n"
               "      node.name = \"test_speakers\" media.class = \"Audio/Sink\"\n"
               "      object.linger = true audio.position = [ FL FR ] priority.session = 1000 } }\n"
               "  { factory = adapter args = { factory.name = support.null-audio-sink\n"
               "      node.name = \""
            << microphone
            << "\" media.class = \"Audio/Source/Virtual\"\n"
               "      object.linger = true audio.position = [ MONO ] priority.session = 2000 } }\n"
               "]\n";
        std::ofstream(dir_.path() / "config/pipewire/pipewire-pulse.conf.d/10-socket.conf")
            << "pulse.properties = { server.address = [ \"" << serverString() << "\" ] }\n";
    }
    start();
}

PulseServer::~PulseServer() {
    stop();
    if (bus_) {
        bus_->kill(SIGTERM);
        bus_->waitForExit(5s);
    }
}

std::string PulseServer::serverString() const {
    return "unix:" + (dir_.path() / "native").string();
}

Environment PulseServer::clientEnvironment() const {
    return {{"PULSE_SERVER", serverString()},
            {"PULSE_RUNTIME_PATH", (dir_.path() / "runtime").string()},
            {"PULSE_STATE_PATH", (dir_.path() / "state").string()},
            {"HOME", dir_.path().string()}};
}

Environment PulseServer::nativeClientEnvironment() const {
    Environment environment = clientEnvironment();
    environment["XDG_RUNTIME_DIR"] = dir_.path().string();
    environment["PIPEWIRE_REMOTE"] = "";
    return environment;
}

// As root the servers want a home and runtime directory of their own; none of the user's
// session, D-Bus or X display is offered to them.
Environment PulseServer::serverEnvironment() const {
    Environment environment = clientEnvironment();
    environment["XDG_RUNTIME_DIR"] = dir_.path().string();
    environment["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    environment["XDG_DATA_HOME"] = (dir_.path() / "data").string();
    environment["XDG_STATE_HOME"] = (dir_.path() / "state").string();
    environment["DISPLAY"] = "";
    environment["WAYLAND_DISPLAY"] = "";
    environment["PIPEWIRE_REMOTE"] = "";
    environment["PULSE_SERVER"] = "";
    environment["DBUS_SESSION_BUS_ADDRESS"] =
        kind_ == AudioServerKind::pulseAudio ? "" : "unix:path=" + (dir_.path() / "bus").string();
    return environment;
}

std::unique_ptr<ChildProcess> PulseServer::launch(const std::string& program,
                                                  const std::vector<std::string>& args) const {
    if (kind_ != AudioServerKind::pipeWire14) {
        return std::make_unique<ChildProcess>(program, args, serverEnvironment(), false);
    }
    std::vector<std::string> launcherArgs{std::filesystem::path(program).filename().string()};
    launcherArgs.insert(launcherArgs.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(PIPEWIRE_14_LAUNCHER, launcherArgs, serverEnvironment(),
                                          false);
}

bool PulseServer::devicesListed() const {
    ChildProcess pactl("/usr/bin/pactl", {"list", "short", "sources"}, clientEnvironment(), false);
    bool microphoneListed = false;
    bool monitorListed = false;
    for (const std::string& line : pactl.allLines(5s)) {
        microphoneListed = microphoneListed ||
                           line.find(std::string("\t") + microphone + "\t") != std::string::npos;
        monitorListed = monitorListed ||
                        line.find(std::string("\t") + outputMonitor + "\t") != std::string::npos;
    }
    return microphoneListed && monitorListed;
}

bool PulseServer::start() {
    stop();
    std::filesystem::remove(dir_.path() / "native");
    if (kind_ != AudioServerKind::pulseAudio) {
        return startPipeWire();
    }
    auto daemon = launch("/usr/bin/pulseaudio",
                         {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm",
                          "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                          "--log-target=stderr", "-F", (dir_.path() / "server.pa").string()});
    if (!daemon->started() ||
        !waitUntil([&] { return socketAccepts(dir_.path() / "native"); }, 15s)) {
        return false;
    }
    processes_.push_back(std::move(daemon));
    return true;
}

// The daemon, then WirePlumber, which links streams to devices (without it no stream runs), then
// the PulseAudio service; ready once the service lists both devices.
bool PulseServer::startPipeWire() {
    if (!bus_) {
        bus_ = std::make_unique<ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + (dir_.path() / "bus").string()},
            serverEnvironment(), false);
        if (!waitUntil([&] { return socketAccepts(dir_.path() / "bus"); }, 15s)) {
            return false;
        }
    }
    std::filesystem::remove(dir_.path() / "pipewire-0");
    std::vector<std::unique_ptr<ChildProcess>> started;
    started.push_back(launch("/usr/bin/pipewire", {}));
    if (!waitUntil([&] { return socketAccepts(dir_.path() / "pipewire-0"); }, 15s)) {
        return false;
    }
    started.push_back(launch("/usr/bin/wireplumber", {}));
    started.push_back(launch("/usr/bin/pipewire-pulse", {}));
    if (!waitUntil([&] { return socketAccepts(dir_.path() / "native") && devicesListed(); }, 15s)) {
        return false;
    }
    processes_ = std::move(started);
    return true;
}

void PulseServer::stop() {
    // The socket's server first: its clients see it go before the daemon behind it.
    while (!processes_.empty()) {
        processes_.back()->kill(SIGTERM);
        processes_.back()->waitForExit(5s);
        processes_.pop_back();
    }
}

XServer::XServer(Owners owners) : owners_(owners) {
    launch("");
}

XServer::~XServer() {
    stop();
    if (!display_.empty()) {
        ::unlink(lockFile().c_str());
    }
}

std::string XServer::lockFile() const {
    return "/tmp/.X" + display_.substr(1) + "-lock";
}

bool XServer::launch(const std::string& displayArgument) {
    std::vector<std::string> args;
    int numberPipe[2] = {-1, -1};
    const bool choose = displayArgument.empty();
    if (choose) {
        if (::pipe2(numberPipe, O_CLOEXEC) != 0) {
            return false;
        }
        // Xvfb picks a free display and writes its number to descriptor 3.
        args = {"-displayfd", "3"};
    } else {
        args = {displayArgument};
    }
    for (const char* arg : {"-nolisten", "tcp", "-screen", "0", "640x480x24", "-noreset"}) {
        args.emplace_back(arg);
    }
    if (owners_ == Owners::onlyClaimed) {
        args.insert(args.end(), {"-extension", "X-Resource"});
    }
    std::vector<std::pair<int, int>> handedOver;
    if (choose) {
        handedOver.emplace_back(numberPipe[1], 3);
    }
    auto server = std::make_unique<ChildProcess>("/usr/bin/Xvfb", args,
                                                 Environment{{"DISPLAY", ""}}, false, handedOver);
    if (choose) {
        ::close(numberPipe[1]);
        std::string number;
        char c;
        while (server->started() && ::read(numberPipe[0], &c, 1) == 1 && c != '\n') {
            number.push_back(c);
        }
        ::close(numberPipe[0]);
        display_ = number.empty() ? std::string() : ":" + number;
    }
    if (!server->started() || display_.empty()) {
        return false;
    }
    const std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
    if (!waitUntil([&] { return socketAccepts(socket); }, 15s)) {
        return false;
    }
    server_ = std::move(server);
    return true;
}

bool XServer::start() {
    stop();
    ::unlink(lockFile().c_str());
    return launch(display_);
}

void XServer::stop() {
    if (!server_) {
        return;
    }
    server_->kill(SIGTERM);
    server_->waitForExit(5s);
    server_.reset();
    // The form X servers write and read: the holder's pid in ten columns.
    const int lock = ::open(lockFile().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (lock >= 0) {
        char pid[16];
        const int length = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        [[maybe_unused]] const ssize_t written = ::write(lock, pid, static_cast<size_t>(length));
        ::close(lock);
    }
}

}  // namespace cuewatch::testing
