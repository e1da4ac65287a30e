#include "support/PulseClients.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <thread>

namespace cuewatch::testing {

namespace {

using namespace std::chrono_literals;

}  // namespace

NamedRecorder::NamedRecorder(const PulseServer& server, const std::string& name,
                             const std::string& source, const std::string& applicationName,
                             std::optional<pid_t> claimedPid) {
    std::filesystem::copy_file("/usr/bin/pacat", dir_.path() / name);
    std::vector<std::string> args{"--record", "--device=" + source, "--raw",
                                  "--property=application.name=" + applicationName};
    if (claimedPid) {
        args.push_back("--property=application.process.id=" + std::to_string(*claimedPid));
    }
    args.emplace_back("/dev/null");
    process_ =
        std::make_unique<ChildProcess>(dir_.path() / name, args, server.clientEnvironment(), false);
}

OwnRecordStream::OwnRecordStream(const std::string& source, bool corked) {
    mainloop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "cuewatch-test");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !iterateUntil([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
        return;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    stream_ = pa_stream_new(context_, "test stream", &spec, nullptr);
    if (stream_ == nullptr ||
        pa_stream_connect_record(stream_, source.c_str(), nullptr,
                                 corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS) < 0) {
        return;
    }
    ready_ = iterateUntil([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; });
}

OwnRecordStream::~OwnRecordStream() {
    if (stream_ != nullptr) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(mainloop_);
}

template <typename Done>
bool OwnRecordStream::iterateUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
            std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        pa_mainloop_iterate(mainloop_, 0, nullptr);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool OwnRecordStream::setCorked(bool corked) {
    bool done = false;
    pa_operation* operation = pa_stream_cork(
        stream_, corked ? 1 : 0,
        [](pa_stream*, int, void* flag) { *static_cast<bool*>(flag) = true; }, &done);
    if (operation == nullptr) {
        return false;
    }
    const bool finished = iterateUntil([&] { return done; });
    pa_operation_unref(operation);
    return finished;
}

int recordStreamCount(const PulseServer& server) {
    ChildProcess pactl("/usr/bin/pactl", {"list", "short", "source-outputs"},
                       server.clientEnvironment(), false);
    int count = 0;
    for (const std::string& line : pactl.allLines(10s)) {
        count += line.empty() ? 0 : 1;
    }
    return count;
}

}  // namespace cuewatch::testing
