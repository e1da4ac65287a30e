/*
 * Runs a private PulseAudio or PipeWire in a temporary folder, with a null sink as the speakers
 * and a microphone that hears whatever is played into a feed sink. The constructor writes the
 * configuration, start() launches the processes in the order they depend on each other, and
 * becomeReady() polls pactl until the expected defaults show. Failures are not thrown: fail()
 * stores the reason with the logs and leaves the server not ready. Player and recordFrom() run
 * pacat and parec with the server's client environment and keep their files in its folder, so the
 * server has to outlive them. The free functions at the end make test sounds and measure a tone in
 * a recording.
 */
#include "support/AudioServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numbers>
#include <set>
#include <sstream>

// POSIX leaves the declaration of this variable to the program. It is read afresh on each call
// that builds an environment, so later changes by setenv are picked up.
extern char** environ;

namespace duorec::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One budget for a whole start: the bus, the servers and the choice of the defaults share a single
// deadline, so a slow step leaves less time for the next.
constexpr auto startLimit = 15s;
// Applies to each run of a command-line tool by itself, not to a series of them.
constexpr auto commandLimit = 5s;
constexpr auto playerStartLimit = 10s;
constexpr auto pollInterval = 20ms;
constexpr std::size_t logTailBytes = 16 * 1024;

// These two names must stay equal to those in the PulseAudio script and in both PipeWire
// configurations below. becomeReady() waits for exactly these, so a mismatch would end every start
// in a timeout.
constexpr const char* speakers = "speakers";
constexpr const char* microphone = "vmic";

// Several servers and players of one test need names of their own in the same folder.
std::string uniqueName(const std::string& stem) {
    // One counter serves all stems, so a player and then a recording get player-1 and recording-2.
    // It is atomic because tests may ask from several threads.
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(++counter);
}

// A file that does not exist yet reads as an empty string, which the polling callers take as
// nothing said so far.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

bool writeFile(const std::filesystem::path& file, const std::string& contents) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
    // Flushing before the state is tested makes a write that fails late, as on a full disk, count
    // as a failure.
    return static_cast<bool>(out.flush());
}

// Keeps the end of a long log, where the reason of a failure usually stands, and marks the cut
// with dots.
std::string tailOf(const std::string& text) {
    return text.size() <= logTailBytes ? text : "...\n" + text.substr(text.size() - logTailBytes);
}

// Connects instead of looking for the file, because a socket's file can exist before its server
// listens and can remain after the server has died.
bool socketAccepts(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte less than its size is copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Polls `ready` until the deadline; gives up early when `worthWaiting` says there is no point.
template <typename Ready, typename WorthWaiting>
bool waitUntil(Ready ready, Clock::time_point deadline, WorthWaiting worthWaiting) {
    // The condition is tested before the deadline, so it runs at least once and a success in the
    // last round still counts. The wait can overrun the deadline by one sleep and one call of the
    // condition, which may itself run tools for seconds.
    for (;;) {
        if (ready()) {
            return true;
        }
        if (!worthWaiting() || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

template <typename Ready>
bool waitUntil(Ready ready, Clock::time_point deadline) {
    return waitUntil(ready, deadline, [] { return true; });
}

// The returned check holds a reference, so it sees servers added later but must not outlive the
// vector. For an empty vector it answers true, which fail() relies on when the bus fails before
// any server was started.
auto allRunning(const std::vector<std::unique_ptr<Child>>& children) {
    return [&children] {
        return std::all_of(children.begin(), children.end(),
                           [](const auto& child) { return child->running(); });
    };
}

// Text of nothing but white space gives an empty string. The end position found is that of the
// last character kept, hence the added one: for " 12\n" it is 2, and 2 - 1 + 1 characters are
// taken.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Empty fields between separators are kept, so column numbers stay right, but a separator at the
// very end adds no empty field: "a,,b," split at commas gives a, an empty string and b.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// On Linux this clock is the same for all processes of the machine, so the result can be compared
// with a reading taken in another process.
std::chrono::nanoseconds monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What is played into micfeed comes out of its monitor, and the remap source offers that monitor
// as an ordinary microphone named vmic. The order counts: a master must exist before it is
// remapped, and a device before it is made the default. Anonymous access lets clients in without a
// cookie file.
std::string pulseAudioScript(const std::filesystem::path& socket) {
    return "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() +
           "\n"
           "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
           "channel_map=front-left,front-right sink_properties=\"device.description='Speakers'\"\n"
           "load-module module-null-sink sink_name=micfeed rate=48000 channels=1 channel_map=mono "
           "sink_properties=\"device.description='Microphone feed'\"\n"
           "load-module module-remap-source source_name=vmic master=micfeed.monitor channels=1 "
           "channel_map=mono source_properties=\"device.description='Virtual mic'\"\n"
           "set-default-sink speakers\n"
           "set-default-source vmic\n";
}

// The same devices as PulseAudio's: a null sink, and a loopback whose input side is the
// microphone's feed sink and whose output side is the microphone.
constexpr const char* pipeWireDevices = R"(context.objects = [
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = "speakers"
      node.description = "Speakers" media.class = "Audio/Sink" object.linger = true
      audio.position = [ FL FR ] } }
]
context.modules = [
  { name = libpipewire-module-loopback args = { node.description = "Virtual mic"
      capture.props  = { node.name = "micfeed" media.class = "Audio/Sink"   audio.position = [ MONO ] }
      playback.props = { node.name = "vmic"    media.class = "Audio/Source" audio.position = [ MONO ] } } }
]
)";

// WirePlumber 0.5 takes an output's monitor for the default input where device priorities tie,
// so the devices say which are the defaults.
constexpr const char* pipeWire14Devices = R"(context.objects = [
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = "speakers"
      node.description = "Speakers" media.class = "Audio/Sink" object.linger = true
      audio.position = [ FL FR ] priority.session = 1000 } }
]
context.modules = [
  { name = libpipewire-module-loopback args = { node.description = "Virtual mic"
      capture.props  = { node.name = "micfeed" media.class = "Audio/Sink"   audio.position = [ MONO ] }
      playback.props = { node.name = "vmic"    media.class = "Audio/Source" audio.position = [ MONO ]
                         priority.session = 2000 } } }
]
)";

// A session bus that starts no services: nothing but the servers runs on it.
std::string busConfiguration(const std::filesystem::path& socket) {
    // No service folder is listed, so a message to a name that nobody owns gets an error instead
    // of launching a program. The policy has to allow owning names and sending explicitly, since a
    // bus denies what no rule allows.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

std::string serverName(ServerKind kind) {
    // There is no default label, so a compiler can warn when a new kind is added and forgotten
    // here. The return after the switch serves values outside the enumeration.
    switch (kind) {
        case ServerKind::pulseAudio:
            return "pulseaudio";
        case ServerKind::pipeWire:
            return "pipewire";
        case ServerKind::pipeWire14:
            return "pipewire14";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, ServerKind kind) {
    return out << serverName(kind);
}

// Returns with the server either ready or failed, after at most about the start limit, so a test
// must look at the state before using the devices.
AudioServer::AudioServer(ServerKind kind) : kind_(kind) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("duorec-" + name() + "-XXXXXX")).string();
    // mkdtemp replaces the six X in place, so it needs a string it can change, and creates the
    // folder for this user alone.
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail(std::string("no private folder: ") + std::strerror(errno));
        return;
    }
    // Set only once the folder exists. Until then the empty path tells log() and the destructor
    // that there is nothing to read or remove.
    directory_ = pattern;
    std::error_code error;
    for (const char* folder : {"run/pulse", "home", "config/pipewire/pipewire.conf.d", "state"}) {
        std::filesystem::create_directories(directory_ / folder, error);
    }
    // The runtime folders must be the user's alone, or the servers refuse them.
    ::chmod((directory_ / "run").c_str(), 0700);
    ::chmod((directory_ / "run/pulse").c_str(), 0700);
    // PulseAudio needs one file; PipeWire needs two, the devices and the bus configuration, and
    // both writes must succeed. The devices go into a drop-in folder, so they are added to
    // PipeWire's stock configuration instead of replacing it.
    const bool configured =
        !error &&
        (kind_ == ServerKind::pulseAudio
             ? writeFile(directory_ / "server.pa",
                         pulseAudioScript(directory_ / "run/pulse/native"))
             : writeFile(directory_ / "config/pipewire/pipewire.conf.d/10-devices.conf",
                         kind_ == ServerKind::pipeWire14 ? pipeWire14Devices : pipeWireDevices) &&
                   writeFile(directory_ / "bus.conf", busConfiguration(directory_ / "run/bus")));
    if (!configured) {
        fail("cannot write its configuration in " + directory_.string());
        return;
    }
    start();
}

AudioServer::~AudioServer() {
    // The servers go before the bus they are connected to, and the folder goes last because the
    // sockets, logs and state of them all lie in it.
    servers_.clear();
    bus_.reset();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::string AudioServer::log() const {
    std::string text;
    for (const char* name :
         {"pulseaudio", "dbus", "pipewire", "wireplumber", "pipewire-pulse", "commands"}) {
        const auto file = directory_ / (std::string(name) + ".log");
        // With no private folder the names would be relative and could match files in the working
        // directory, hence the test for an empty path. Logs of the other kind of server do not
        // exist and are skipped, so one list serves every kind.
        if (!directory_.empty() && std::filesystem::exists(file)) {
            text += "==> " + file.string() + " <==\n" + tailOf(readFile(file)) + "\n";
        }
    }
    return text;
}

// Builds a full environment for a child: the present one without everything that could lead to
// another server, followed by the variables that point into the private folder.
std::vector<std::string> AudioServer::clientEnvironment() const {
    const std::string runtime = (directory_ / "run").string();
    std::vector<std::string> ours = {
        "XDG_RUNTIME_DIR=" + runtime,
        "HOME=" + (directory_ / "home").string(),
        "XDG_CONFIG_HOME=" + (directory_ / "config").string(),
        "PULSE_SERVER=unix:" + runtime + "/pulse/native",
        "PULSE_RUNTIME_PATH=" + runtime + "/pulse",
        "PULSE_STATE_PATH=" + (directory_ / "state").string(),
    };
    // PulseAudio runs without a private bus, so its clients get no bus address: the inherited one
    // is still dropped below.
    if (isPipeWire()) {
        ours.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    // Whatever would lead a client to another server, display, bus or state folder.
    std::set<std::string> replaced = {
        "DISPLAY",        "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR",
        "PULSE_SINK",     "PULSE_SOURCE",    "PULSE_COOKIE",    "DBUS_SESSION_BUS_ADDRESS",
        "XDG_STATE_HOME", "XDG_DATA_HOME",   "XDG_CACHE_HOME",
    };
    // The variables set here are dropped from the inherited ones as well. Otherwise a name could
    // appear twice, and which of the two a program reads would be left to chance.
    for (const std::string& variable : ours) {
        replaced.insert(variable.substr(0, variable.find('=')));
    }
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry(*variable);
        if (!replaced.contains(entry.substr(0, entry.find('=')))) {
            environment.push_back(entry);
        }
    }
    environment.insert(environment.end(), ours.begin(), ours.end());
    return environment;
}

// Changes the environment of the whole test process, and nothing here puts it back. Call it before
// other threads run or an audio library has read its settings, as setenv must not race with
// readers of the environment.
void AudioServer::useInThisProcess() const {
    const std::vector<std::string> wanted = clientEnvironment();
    std::set<std::string> names;
    for (const std::string& entry : wanted) {
        const std::size_t equals = entry.find('=');
        names.insert(entry.substr(0, equals));
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    // The names are gathered first and removed afterwards, because unsetenv moves the entries of
    // the very array this loop walks.
    std::vector<std::string> unwanted;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry(*variable);
        if (!names.contains(entry.substr(0, entry.find('=')))) {
            unwanted.push_back(entry.substr(0, entry.find('=')));
        }
    }
    for (const std::string& name : unwanted) {
        ::unsetenv(name.c_str());
    }
}

// PULSE_SERVER tells a client where to connect, so the servers do not get it. They find their
// places through the runtime folder and their own configuration.
std::vector<std::string> AudioServer::serverEnvironment() const {
    std::vector<std::string> environment;
    // The list is a temporary that lives as long as the loop, so its strings can be moved out.
    for (std::string& entry : clientEnvironment()) {
        if (!entry.starts_with("PULSE_SERVER=")) {
            environment.push_back(std::move(entry));
        }
    }
    // A system bus that is not there: no real-time grants from a system service either.
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                          (directory_ / "run/no-system-bus").string());
    return environment;
}

ChildSetup AudioServer::serverSetup(std::vector<std::string> command,
                                    const std::string& logName) const {
    // Normal output and errors share one file. A new log name must also be added to the list in
    // log(), or failure messages will leave that file out.
    const auto log = directory_ / (logName + ".log");
    return ChildSetup{.command = std::move(command),
                      .environment = serverEnvironment(),
                      .outputFile = log,
                      .errorFile = log};
}

bool AudioServer::fail(std::string reason) {
    // Asked before the list is cleared, since an empty list counts as all running.
    const bool ended = !allRunning(servers_)();
    servers_.clear();
    ready_ = false;
    // The logs are read after the servers have been let go, so their last lines are included. The
    // bus is kept, and a later restart can use it again.
    failure_ = name() + " did not come up: " + reason + (ended ? " (a server process ended)" : "") +
               "\n" + log();
    std::cerr << failure_ << std::endl;
    // The result is constantly false so that the steps of a start can report and leave in one
    // statement.
    return false;
}

// Expects an empty server list, as after construction or kill(), because the process ID methods
// rely on which server is first and which is last. The bus socket is not removed here, since the
// bus may still be running from the previous start.
bool AudioServer::start() {
    failure_.clear();
    ready_ = false;
    // Sockets of a killed server are left behind; the new one takes the same paths.
    std::error_code ignored;
    std::filesystem::remove(directory_ / "run/pulse/native", ignored);
    std::filesystem::remove(directory_ / "run/pipewire-0", ignored);
    return kind_ == ServerKind::pulseAudio ? startPulseAudio() : startPipeWire();
}

bool AudioServer::startPulseAudio() {
    const auto deadline = Clock::now() + startLimit;
    // Staying in the foreground makes the child itself the server, so its PID and state can be
    // used directly. The -n option skips the default script and -F loads ours, the idle time of -1
    // keeps the server up without clients, and logging to the error stream brings its messages
    // into the log file.
    servers_.push_back(std::make_unique<Child>(
        serverSetup({"pulseaudio", "-n", "-F", (directory_ / "server.pa").string(),
                     "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
                     "--high-priority=no", "--system=no", "--log-target=stderr", "--log-time=yes"},
                    "pulseaudio")));
    if (!servers_.back()->started()) {
        return fail(servers_.back()->startError());
    }
    // If the server ends, the wait ends with it, so a bad configuration shows at once and not
    // after 15 seconds.
    if (!waitUntil([&] { return socketAccepts(directory_ / "run/pulse/native"); }, deadline,
                   allRunning(servers_))) {
        return fail("its socket does not accept connections");
    }
    return becomeReady(deadline);
}

bool AudioServer::startPipeWire() {
    const auto deadline = Clock::now() + startLimit;
    const auto runtime = directory_ / "run";
    // kill() leaves the bus alone, so a restart normally finds it running and skips this step.
    if (!bus_ || !bus_->running()) {
        bus_ = std::make_unique<Child>(
            serverSetup({"dbus-daemon", "--config-file=" + (directory_ / "bus.conf").string(),
                         "--nofork", "--nopidfile", "--nosyslog"},
                        "dbus"));
        if (!bus_->started()) {
            return fail(bus_->startError());
        }
        // Watches the bus alone, because no server has been started at this point.
        if (!waitUntil([&] { return socketAccepts(runtime / "bus"); }, deadline,
                       [&] { return bus_->running(); })) {
            return fail("its session bus does not accept connections");
        }
    }
    // The daemon must be the first entry: pipeWireDaemonPid() takes the front of the list.
    servers_.push_back(
        std::make_unique<Child>(serverSetup(pipeWireProgram("pipewire"), "pipewire")));
    if (!servers_.back()->started()) {
        return fail(servers_.back()->startError());
    }
    // The two programs started next connect to this socket as they come up, so it has to accept
    // connections first.
    if (!waitUntil([&] { return socketAccepts(runtime / "pipewire-0"); }, deadline,
                   allRunning(servers_))) {
        return fail("pipewire's socket does not accept connections");
    }
    // Without WirePlumber no stream is ever linked to a device.
    for (const char* program : {"wireplumber", "pipewire-pulse"}) {
        // pipewire-pulse has to stay last in this loop, because pulseServicePid() takes the back
        // of the list.
        servers_.push_back(std::make_unique<Child>(serverSetup(pipeWireProgram(program), program)));
        if (!servers_.back()->started()) {
            return fail(servers_.back()->startError());
        }
    }
    if (!waitUntil([&] { return socketAccepts(runtime / "pulse/native"); }, deadline,
                   allRunning(servers_))) {
        return fail("pipewire-pulse's socket does not accept connections");
    }
    return becomeReady(deadline);
}

std::vector<std::string> AudioServer::pipeWireProgram(const std::string& program) const {
    // This kind is run by a launcher fixed at build time, which gets the program's name as its
    // argument; the others are found through the search path.
    if (kind_ == ServerKind::pipeWire14) {
        return {PIPEWIRE_14_LAUNCHER, program};
    }
    return {program};
}

// The last step of a start for every kind of server, run on what is left of that start's deadline.
// It is also the first use of pactl, so it proves that clients can really talk to the server.
bool AudioServer::becomeReady(Clock::time_point deadline) {
    const auto present = [](const std::vector<DeviceSummary>& devices, const char* name) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const DeviceSummary& device) { return device.name == name; });
    };
    // PulseAudio's script sets the defaults; on PipeWire WirePlumber chooses them a moment
    // after the devices appear, maybe others.
    const bool ready = waitUntil(
        [&] {
            const auto current = defaults();
            if (current && current->sink == speakers && current->source == microphone) {
                return true;
            }
            // Defaults are set only when both devices are listed, since a name that does not exist
            // yet cannot be chosen. If the query for the defaults failed, the listings are skipped
            // and the next round tries again.
            if (current && present(sinks(), speakers) && present(sources(), microphone)) {
                if (current->sink != speakers) {
                    setDefaultSink(speakers);
                }
                if (current->source != microphone) {
                    setDefaultSource(microphone);
                }
            }
            // Setting a default does not count as success. The next round has to read both names
            // back, and sets them again if something else was chosen in between.
            return false;
        },
        deadline, allRunning(servers_));
    if (!ready) {
        return fail("the devices or their defaults did not appear");
    }
    ready_ = true;
    return true;
}

// An empty optional means that the command failed or ran out of time; an empty string means that
// it worked and printed nothing. Callers that only need success therefore test for a value and not
// for text.
std::optional<std::string> AudioServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto errors = directory_ / "commands.log";
    {
        // The inner block closes the note before the tool is given the same file, so the command
        // line stands in the log ahead of the errors it caused.
        std::ofstream note(errors, std::ios::app);
        for (const std::string& part : command) {
            note << part << ' ';
        }
        note << '\n';
    }
    ToolOutput result = runTool(command, clientEnvironment(), errors, commandLimit);
    if (result.status != 0) {
        return std::nullopt;
    }
    return std::move(result.output);
}

// On success pactl prints the index of the new module, so "23\n" becomes "23". Anything that is
// not purely digits counts as a failure. The index stays text because it is only handed back to
// pactl.
std::optional<std::string> AudioServer::loadModule(const std::string& module,
                                                   const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"load-module", module};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto output = pactl(command);
    if (!output) {
        return std::nullopt;
    }
    std::string index = trimmed(*output);
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return index;
}

// Takes an index from addSink() or addMicrophone(). A microphone consists of two modules, and the
// source goes before the sink whose monitor it reads.
bool AudioServer::unloadModule(const std::string& index) {
    bool unloaded = pactl({"unload-module", index}).has_value();
    // The feed sink stays when its microphone's module is unloaded.
    if (const auto feed = microphoneFeeds_.find(index); feed != microphoneFeeds_.end()) {
        // The call stands left of the operator so that the feed is unloaded even when the first
        // step failed; the result is true only if both worked.
        unloaded = pactl({"unload-module", feed->second}).has_value() && unloaded;
        microphoneFeeds_.erase(feed);
    }
    return unloaded;
}

// The returned module index is what unloadModule() takes, not the sink's name.
std::optional<std::string> AudioServer::addSink(const std::string& name) {
    return loadModule("module-null-sink", {"sink_name=" + name, "rate=48000", "channels=2",
                                           "channel_map=front-left,front-right"});
}

// For the name desk this makes a sink deskfeed and a source desk that reads deskfeed.monitor, so a
// test speaks into the microphone by playing to deskfeed.
std::optional<std::string> AudioServer::addMicrophone(const std::string& name) {
    const auto feed = loadModule("module-null-sink", {"sink_name=" + name + "feed", "rate=48000",
                                                      "channels=1", "channel_map=mono"});
    if (!feed) {
        return std::nullopt;
    }
    const auto source =
        loadModule("module-remap-source", {"source_name=" + name, "master=" + name + "feed.monitor",
                                           "channels=1", "channel_map=mono"});
    if (!source) {
        // Without its source the feed is of no use, and the caller would have no index to remove
        // it by.
        pactl({"unload-module", *feed});
        return std::nullopt;
    }
    // The caller gets only the source's index, so the feed's is remembered here for
    // unloadModule().
    microphoneFeeds_[*source] = *feed;
    return source;
}

// True means that pactl accepted the command. waitForDefaults() tells when the new default can be
// read back.
bool AudioServer::setDefaultSink(const std::string& name) {
    return pactl({"set-default-sink", name}).has_value();
}

bool AudioServer::setDefaultSource(const std::string& name) {
    return pactl({"set-default-source", name}).has_value();
}

// No value means that pactl failed. A default not chosen yet comes back as an empty name, so a
// caller can tell a dead server from one that is still settling.
std::optional<AudioServer::Defaults> AudioServer::defaults() const {
    const auto info = pactl({"info"});
    if (!info) {
        return std::nullopt;
    }
    // PipeWire names the placeholder until WirePlumber has chosen.
    const auto value = [](const std::string& line, const std::string& label) {
        // The rest of the line after the label is the name: "Default Sink: speakers" gives
        // speakers, while "@DEFAULT_SINK@" gives an empty string.
        const std::string chosen = trimmed(line.substr(label.size()));
        return chosen.starts_with("@") ? std::string() : chosen;
    };
    Defaults found;
    for (const std::string& line : split(*info, '\n')) {
        if (line.starts_with("Default Sink:")) {
            found.sink = value(line, "Default Sink:");
        } else if (line.starts_with("Default Source:")) {
            found.source = value(line, "Default Source:");
        }
    }
    return found;
}

// Does not watch the server processes, so after a crash it uses up the whole limit before it
// returns false.
bool AudioServer::waitForDefaults(const std::string& sink, const std::string& source,
                                  std::chrono::milliseconds limit) const {
    return waitUntil(
        [&] {
            const auto current = defaults();
            return current && current->sink == sink && current->source == source;
        },
        Clock::now() + limit);
}

// The kind is pactl's own word, sinks or sources. A failed command and a server without devices
// both give an empty list. Among the sources are also the monitors of the sinks.
std::vector<DeviceSummary> AudioServer::devices(const std::string& kind) const {
    std::vector<DeviceSummary> found;
    const auto listing = pactl({"list", "short", kind});
    if (!listing) {
        return found;
    }
    // index, name, driver, "format <n>ch <rate>Hz", state
    for (const std::string& line : split(*listing, '\n')) {
        const auto columns = split(line, '\t');
        // Guards the access to the fourth column below and skips lines that are no device entries.
        if (columns.size() < 4) {
            continue;
        }
        DeviceSummary device{.name = columns[1]};
        // For "float32le 2ch 48000Hz" the second word gives 2 channels and the third a rate of
        // 48000, as atoi stops at the first letter. The sample format matches neither ending and
        // is ignored.
        for (const std::string& word : split(columns[3], ' ')) {
            if (word.ends_with("ch")) {
                device.channels = std::atoi(word.c_str());
            } else if (word.ends_with("Hz")) {
                device.rate = std::atoi(word.c_str());
            }
        }
        found.push_back(device);
    }
    return found;
}

std::vector<DeviceSummary> AudioServer::sinks() const {
    return devices("sinks");
}

std::vector<DeviceSummary> AudioServer::sources() const {
    return devices("sources");
}

// The last server started is the one that speaks the PulseAudio protocol: pulseaudio itself, or
// pipewire-pulse. The answer is -1 unless the start was completed, as before that the last entry
// may be another program.
pid_t AudioServer::pulseServicePid() const {
    return ready_ && !servers_.empty() ? servers_.back()->pid() : -1;
}

pid_t AudioServer::pipeWireDaemonPid() const {
    return ready_ && isPipeWire() && !servers_.empty() ? servers_.front()->pid() : -1;
}

// Lists what really runs, the bus included, whether or not the start succeeded, and leaves out
// children that have ended.
std::vector<pid_t> AudioServer::processIds() const {
    std::vector<pid_t> pids;
    if (bus_ && bus_->running()) {
        pids.push_back(bus_->pid());
    }
    for (const auto& server : servers_) {
        if (server->running()) {
            pids.push_back(server->pid());
        }
    }
    return pids;
}

// Tells whether any server was still running, so a test can see that it ended a live one. The bus
// survives, and the sockets left behind are removed by the next start().
bool AudioServer::kill() {
    bool killed = false;
    for (const auto& server : servers_) {
        // The state is asked before the kill, and asked first in the expression, so it is read for
        // each server.
        killed = server->running() || killed;
        server->kill();
    }
    servers_.clear();
    // Module indexes belong to the server that gave them out. Kept over a restart, an old entry
    // could make unloadModule() remove an unrelated module.
    microphoneFeeds_.clear();
    ready_ = false;
    return killed;
}

// Brings back only the devices of the configuration: sinks and microphones added later are gone,
// and the process IDs are new.
bool AudioServer::restart() {
    kill();
    return start();
}

bool AudioServer::forceRate(int rate) {
    if (!canForceRate()) {
        return false;
    }
    // Writes to PipeWire's settings metadata, where clock.force-rate holds the whole graph at one
    // rate and a value of 0 lifts that again. The 0 before the key is the ID of the object it
    // belongs to.
    const auto result =
        runTool({"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(rate)},
                clientEnvironment(), directory_ / "commands.log", commandLimit);
    return result.status == 0;
}

// The length must not be negative, as it is turned into an unsigned count. Multiplying by the rate
// before dividing by 1000 keeps lengths below a second: 250 ms give a quarter of soundRate
// samples.
std::vector<float> tone(double frequency, std::chrono::milliseconds length, float amplitude) {
    std::vector<float> samples(static_cast<std::size_t>(length.count()) * soundRate / 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                                             static_cast<double>(i) / soundRate));
    }
    return samples;
}

std::vector<float> clicks(const std::vector<std::chrono::milliseconds>& offsets,
                          std::chrono::milliseconds length, float amplitude) {
    std::vector<float> samples(static_cast<std::size_t>(length.count()) * soundRate / 1000);
    // Each click is a flat pulse of one millisecond, short enough to mark a moment and long enough
    // to survive resampling.
    constexpr std::size_t clickLength = soundRate / 1000;
    for (const auto offset : offsets) {
        const auto start = static_cast<std::size_t>(offset.count()) * soundRate / 1000;
        // A click that reaches past the end is cut, and one that starts beyond it leaves no trace.
        // Overlapping clicks do not add up, since the value is set and not summed.
        for (std::size_t i = start; i < std::min(start + clickLength, samples.size()); ++i) {
            samples[i] = amplitude;
        }
    }
    return samples;
}

namespace {

// The amplitude of the sine at each of `frequencies` in `windowed` (samples times a Hann window
// whose sum is `windowSum`), by Goertzel filters: the largest of them.
double strongestOf(std::span<const double> windowed, double windowSum, int rate,
                   std::span<const double> frequencies) {
    double strongest = 0;
    for (const double frequency : frequencies) {
        const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
        // The two values are the filter's memory and start from zero for each frequency, or the
        // previous one would leak into the result.
        double previous = 0;
        double beforePrevious = 0;
        for (const double sample : windowed) {
            const double current = sample + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = current;
        }
        const double power = previous * previous + beforePrevious * beforePrevious -
                             coefficient * previous * beforePrevious;
        // A sine of amplitude A gives a magnitude of about A times half the window's sum, hence
        // the factor 2 and the division. Rounding can push the power of a near silent block just
        // below zero, and its square root would then be no number.
        strongest = std::max(strongest, 2 * std::sqrt(std::max(power, 0.0)) / windowSum);
    }
    return strongest;
}

}  // namespace

double toneAmplitude(std::span<const float> samples, int rate, double frequency) {
    // The window divides by the number of samples less one, so a single sample cannot be measured.
    if (samples.size() < 2) {
        return 0;
    }
    // The recorder stretches a track by up to 3% while it follows a device's clock, and a tone
    // moves with it; over seconds, one window would see a tone 0.05% off as almost nothing. So
    // the tone is looked for within 3% of `frequency`, in half-second blocks (a Hann window
    // keeps a strong tone nearby from leaking in), half a block's resolution apart, and the
    // blocks' amplitudes are averaged by their lengths.
    const std::size_t blockLength = static_cast<std::size_t>(rate) / 2;
    double sum = 0;
    std::vector<double> windowed;
    std::vector<double> frequencies;
    // A single sample left at the end is not measured. At 48000 Hz, 1.2 seconds are cut into
    // blocks of 24000, 24000 and 9600 samples.
    for (std::size_t at = 0; at + 1 < samples.size(); at += blockLength) {
        const auto block = samples.subspan(at, std::min(blockLength, samples.size() - at));
        if (block.size() < 2) {
            break;
        }
        const double last = static_cast<double>(block.size() - 1);
        windowed.resize(block.size());
        double windowSum = 0;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const double window =
                0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / last);
            windowSum += window;
            windowed[i] = window * block[i];
        }
        // For a full block at 48000 Hz this is 0.5 * 48000 / 24000 = 1 Hz. A shorter last block
        // resolves less, so its step is wider.
        const double step = 0.5 * rate / static_cast<double>(block.size());
        frequencies.clear();
        // For 440 Hz the range is 13.2 Hz either way, so with steps of 1 Hz the offsets 0 to 13
        // give 27 frequencies. Offset 0 is added once, not once for each side.
        for (double offset = 0; offset <= 0.03 * frequency; offset += step) {
            frequencies.push_back(frequency + offset);
            if (offset > 0) {
                frequencies.push_back(frequency - offset);
            }
        }
        // Weighting by length keeps a short last block from counting as much as a full one.
        sum +=
            strongestOf(windowed, windowSum, rate, frequencies) * static_cast<double>(block.size());
    }
    return sum / static_cast<double>(samples.size());
}

// Returns when the stream exists and the first samples are handed over, while a thread feeds the
// rest. On failure it returns before pid_ is set and the feeder started, and the log tells why.
Player::Player(const AudioServer& server, const std::string& sink, std::vector<float> samples,
               PlayerParent parent, std::chrono::milliseconds buffer)
    : logFile_(server.directory() / (uniqueName("player") + ".log")), samples_(std::move(samples)) {
    // The verbose option is needed: the message that the stream was created, which is awaited
    // below, is part of that output.
    std::vector<std::string> pacat = {
        "pacat",        "--playback",         "--verbose",
        "--raw",        "--format=float32le", "--rate=" + std::to_string(soundRate),
        "--channels=1", "--device=" + sink,   "--latency-msec=" + std::to_string(buffer.count())};
    std::vector<std::string> command;
    // Descriptor 3 carries the pipe past the shell to pacat's input. Both then close their copy of
    // it, which leaves pacat as the only reader, so that its end also ends a write that is waiting
    // on the pipe.
    if (parent == PlayerParent::ownShell) {
        // A non-interactive shell gives its background commands the null device for input
        // unless told otherwise; it stays to reap pacat, and says pacat's PID first.
        command = {"sh", "-c",
                   "exec 3<&0 0</dev/null; \"$@\" <&3 3<&- & exec 3<&-; echo \"player-pid $!\"; "
                   "wait $!",
                   "sh"};
    }
    // Under the shell, the last sh of the command becomes $0 and pacat's words become "$@", which
    // the script runs. Otherwise the command is pacat itself.
    command.insert(command.end(), pacat.begin(), pacat.end());
    process_ = std::make_unique<Child>(ChildSetup{.command = std::move(command),
                                                  .environment = server.clientEnvironment(),
                                                  .pipeInput = true,
                                                  .outputFile = logFile_,
                                                  .errorFile = logFile_});
    if (!process_->started()) {
        return;
    }
    const auto deadline = Clock::now() + playerStartLimit;
    pid_t pacatPid = process_->pid();
    if (parent == PlayerParent::ownShell) {
        const std::string marker = "player-pid ";
        const bool told = waitUntil(
            [&] {
                const std::string said = readFile(logFile_);
                // Waits for the end of the line as well, because a log read in the middle of a
                // write could show 12 of a PID 1234.
                const auto at = said.find(marker);
                if (at == std::string::npos || said.find('\n', at) == std::string::npos) {
                    return false;
                }
                pacatPid = std::atoi(said.c_str() + at + marker.size());
                return true;
            },
            deadline, [&] { return process_->running(); });
        if (!told || pacatPid <= 0) {
            process_->kill();
            return;
        }
    }
    const bool playing = waitUntil(
        [&] { return readFile(logFile_).find("Stream successfully created") != std::string::npos; },
        deadline, [&] { return process_->running(); });
    // The message can be in the log of a pacat that has ended since, so the process is looked at
    // once more.
    if (!playing || !process_->running()) {
        process_->kill();
        return;
    }
    pid_ = pacatPid;
    // The first block fits the empty pipe, so writing it does not wait for pacat.
    const std::size_t firstBlock = std::min<std::size_t>(samples_.size(), 4096);
    const auto bytes = static_cast<ssize_t>(firstBlock * sizeof(float));
    if (firstBlock > 0 && ::write(process_->input(), samples_.data(), bytes) == bytes) {
        // The moment right after the first samples entered the pipe. What the player and the
        // server buffer comes on top before anything is heard.
        firstSample_ = monotonicNow();
        handedOver_ = firstBlock;
    }
    // Started last, so the samples and the count already handed over are in place before the
    // thread reads them.
    feeder_ = std::thread([this] { feed(); });
}

Player::~Player() {
    stop();
}

// Runs on the feeder thread and goes on after the samples the constructor wrote. A write blocks
// while the pipe is full, so pacat's pace sets the speed.
void Player::feed() {
    const auto* bytes = reinterpret_cast<const char*>(samples_.data());
    std::size_t written = handedOver_ * sizeof(float);
    const std::size_t total = samples_.size() * sizeof(float);
    while (written < total) {
        const ssize_t put = ::write(process_->input(), bytes + written, total - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Any other error, such as a pipe without readers after a kill, ends the feeding quietly;
        // stop() depends on that.
        if (put <= 0) {
            break;
        }
        written += static_cast<std::size_t>(put);
    }
    // The end of its input tells pacat to play what it has and end.
    process_->closeInput();
}

// True only if the process ended by itself with status 0 in time. Under its own shell this is
// still pacat's status, because the script ends with a wait for it. As pacat ends with its input,
// the limit has to cover the rest of the sound.
bool Player::waitUntilFinished(std::chrono::milliseconds limit) {
    if (!process_) {
        return false;
    }
    const auto status = process_->waitForExit(limit);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Can be called before the destructor calls it again: the second time there is no thread left to
// join.
void Player::stop() {
    if (!process_) {
        return;
    }
    // Under its own shell, pacat goes first: the shell reaps it, and nothing is left behind.
    if (pid_ > 0 && pid_ != process_->pid() && process_->running()) {
        ::kill(pid_, SIGKILL);
        // Gives the shell time to collect pacat and end; if it does not, the kill below ends it.
        process_->waitForExit(2s);
    }
    // Ending every reader of its input also ends a write the feeder is waiting in.
    process_->kill();
    // Joined only after the kill, since a feeder waiting on a full pipe would otherwise hold this
    // up. Leaving the thread joinable would terminate the program when it is destroyed.
    if (feeder_.joinable()) {
        feeder_.join();
    }
}

std::string Player::log() const {
    return readFile(logFile_);
}

// Records through parec into a file until enough has arrived, and returns exactly the length asked
// for or nothing. It blocks the caller, so the sound to be recorded has to come from elsewhere,
// such as a running Player.
std::optional<std::vector<float>> recordFrom(const AudioServer& server, const std::string& source,
                                             std::chrono::milliseconds length) {
    const std::string name = uniqueName("recording");
    const auto file = server.directory() / (name + ".raw");
    const auto bytes =
        static_cast<std::uintmax_t>(length.count()) * soundRate / 1000 * sizeof(float);
    // The samples and the messages go to separate files, because a line of text among the raw
    // samples would be read as sound.
    Child recorder(ChildSetup{
        .command = {"parec", "--raw", "--format=float32le", "--rate=" + std::to_string(soundRate),
                    "--channels=1", "--device=" + source, "--latency-msec=100"},
        .environment = server.clientEnvironment(),
        .outputFile = file,
        .errorFile = server.directory() / (name + ".log")});
    if (!recorder.started()) {
        return std::nullopt;
    }
    // An idle PulseAudio null sink delivers its first data a second or two late.
    const bool recorded = waitUntil(
        [&] {
            std::error_code missing;
            // An absent file sets the error code and counts as not ready, so the loop does not
            // depend on when the file is created.
            const auto size = std::filesystem::file_size(file, missing);
            return !missing && size >= bytes;
        },
        Clock::now() + length + 10s, [&] { return recorder.running(); });
    // parec records until it is stopped, so it is ended here in either case, before the file is
    // read.
    recorder.kill();
    if (!recorded) {
        return std::nullopt;
    }
    // Takes the first samples of the file and drops what arrived beyond the wanted length. A short
    // read puts the stream in a failed state and gives no result.
    std::vector<float> samples(bytes / sizeof(float));
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(bytes));
    if (!in) {
        return std::nullopt;
    }
    std::error_code ignored;
    // Raw recordings are large, so a finished one is removed at once. After a failure the file
    // stays for inspection until the server's folder goes.
    std::filesystem::remove(file, ignored);
    return samples;
}

}  // namespace duorec::testing
