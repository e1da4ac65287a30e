#include "support/Servers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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

PulseServer::PulseServer() {
    std::ofstream script(dir_.path() / "server.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
           << (dir_.path() / "native").string() << "\n"
           << "load-module module-null-sink sink_name=test_speakers\n"
           << "load-module module-null-source source_name=" << microphone << "\n";
    script.close();
    start();
}

PulseServer::~PulseServer() {
    stop();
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

bool PulseServer::start() {
    stop();
    std::filesystem::remove(dir_.path() / "native");
    // As root the daemon wants a home and runtime directory of its own; none of the user's
    // session, D-Bus or X display is offered to it.
    Environment environment = clientEnvironment();
    environment["XDG_RUNTIME_DIR"] = dir_.path().string();
    environment["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    environment["DISPLAY"] = "";
    environment["DBUS_SESSION_BUS_ADDRESS"] = "";
    environment["PULSE_SERVER"] = "";
    auto daemon = std::make_unique<ChildProcess>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm",
                                 "--use-pid-file=no", "--log-target=stderr", "-F",
                                 (dir_.path() / "server.pa").string()},
        environment, false);
    if (!daemon->started() ||
        !waitUntil([&] { return socketAccepts(dir_.path() / "native"); }, 15s)) {
        return false;
    }
    daemon_ = std::move(daemon);
    return true;
}

void PulseServer::stop() {
    if (daemon_) {
        daemon_->kill(SIGTERM);
        daemon_->waitForExit(5s);
        daemon_.reset();
    }
}

XServer::XServer(Owners owners) : owners_(owners) {
    launch("");
}

XServer::~XServer() {
    stop();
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
    return launch(display_);
}

void XServer::stop() {
    if (server_) {
        server_->kill(SIGTERM);
        server_->waitForExit(5s);
        server_.reset();
    }
}

}  // namespace cuewatch::testing
