// Microphone users as a real PulseAudio daemon reports them: the test starts a private daemon
// with a null source as the microphone and a null sink whose monitor is the one monitor source.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "MicProbe.h"
#include "platform/linux/LinuxProcesses.h"
#include "platform/pulse/PulseAudioSystem.h"
#include "support/PulseClients.h"
#include "support/Servers.h"

namespace cuewatch {
namespace {

using namespace std::chrono_literals;
using pulse::ClientFacts;
using pulse::RecordStreamFacts;
using pulse::SourceFacts;

using testing::client;

TEST(RecordingClientsTest, OnlyUncorkedStreamsOnRealSourcesCountOncePerProcess) {
    const std::vector<SourceFacts> sources = {{0, true}, {1, false}, {2, false}};
    const std::vector<RecordStreamFacts> streams = {
        {0, 1, false, 10, "obs", "OBS"},              // records the output's monitor
        {1, 2, true, 11, "zoom", "Zoom"},             // paused
        {1, 3, false, 12, "chrome", "Chrome"},        //
        {2, 3, false, 12, "chrome", "Chrome again"},  // a second stream of the same process
        {7, 4, false, 13, "gone", "Gone"},            // on a source that is not listed
        {2, 5, false, std::nullopt, "", "No pid"},    //
        {1, 5, false, std::nullopt, "", "Same client"},
        {2, 6, false, std::nullopt, "", "Other client"},
        // Clients the server knows more of: two connections of one process by the kernel's
        // word, whatever they claim, and a sandboxed one.
        {1, 7, false, 2, "pw-record", "Native"},
        {2, 8, false, 3, "pw-record", "Native again"},
        {1, 9, false, 2, "firefox", "Sandboxed"},
    };
    const std::vector<ClientFacts> clients = {
        {7, 40, ""}, {8, 40, ""}, {9, std::nullopt, "org.mozilla.firefox"}};
    EXPECT_EQ(pulse::recordingClients(sources, streams, clients),
              (std::vector<RecordingClient>{
                  client(12, "chrome", "Chrome"),
                  client(std::nullopt, "", "No pid"),
                  client(std::nullopt, "", "Other client"),
                  client(2, "pw-record", "Native", 40),
                  client(2, "firefox", "Sandboxed", std::nullopt, "org.mozilla.firefox"),
              }));
}

class PulseAudioTest : public ::testing::TestWithParam<testing::AudioServerKind> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.running())
            << "the private " << testing::serverName(GetParam()) << " server did not start";
        for (const auto& [name, value] : server.clientEnvironment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    // Polls as the watcher does until `match` holds for an answer; that answer.
    template <typename Match>
    std::vector<RecordingClient> pollUntil(Match match) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        std::vector<RecordingClient> clients = audio.recordingClients();
        while (!match(clients) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            clients = audio.recordingClients();
        }
        return clients;
    }

    testing::PulseServer server{GetParam()};
    pulse::PulseAudioSystem audio;
};

INSTANTIATE_TEST_SUITE_P(Servers, PulseAudioTest,
                         ::testing::Values(testing::AudioServerKind::pulseAudio,
                                           testing::AudioServerKind::pipeWire,
                                           testing::AudioServerKind::pipeWire14),
                         [](const auto& info) { return testing::serverName(info.param); });

TEST_P(PulseAudioTest, RecordingProgramIsListedWithItsProcessBinaryAndName) {
    EXPECT_EQ(audio.recordingClients(), std::vector<RecordingClient>{});
    testing::NamedRecorder zoom(server, "zoom", testing::PulseServer::microphone, "Zoom Meetings");
    ASSERT_TRUE(zoom.started());
    const auto clients = pollUntil([](const auto& c) { return !c.empty(); });
    EXPECT_EQ(clients, (std::vector<RecordingClient>{client(zoom.pid(), "zoom", "Zoom Meetings")}));
}

TEST_P(PulseAudioTest, MonitorRecordingAndPausedStreamsAreNotMicrophoneUse) {
    testing::NamedRecorder obs(server, "obs", testing::PulseServer::outputMonitor, "OBS");
    testing::OwnRecordStream paused(testing::PulseServer::microphone, true);
    ASSERT_TRUE(obs.started());
    ASSERT_TRUE(paused.ready());
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (testing::recordStreamCount(server) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(testing::recordStreamCount(server), 2);
    EXPECT_EQ(audio.recordingClients(), std::vector<RecordingClient>{});

    ASSERT_TRUE(paused.setCorked(false));
    const auto clients = pollUntil([](const auto& c) { return !c.empty(); });
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients.front().claimedPid, ::getpid());
}

TEST_P(PulseAudioTest, ServerThatGoesAwayGivesNothingAndIsFoundAgainWhenItComesBack) {
    {
        testing::NamedRecorder zoom(server, "zoom", testing::PulseServer::microphone, "Zoom");
        ASSERT_EQ(pollUntil([](const auto& c) { return !c.empty(); }).size(), 1u);
        server.stop();
        EXPECT_EQ(audio.recordingClients(), std::vector<RecordingClient>{});
        EXPECT_EQ(audio.recordingClients(), std::vector<RecordingClient>{});
    }
    ASSERT_TRUE(server.start());
    testing::NamedRecorder zoom(server, "zoom", testing::PulseServer::microphone, "Zoom");
    const auto clients = pollUntil([](const auto& c) { return !c.empty(); });
    EXPECT_EQ(clients, (std::vector<RecordingClient>{client(zoom.pid(), "zoom", "Zoom")}));
}

// A client of PipeWire itself (not of its PulseAudio service): the daemon has its pid from the
// kernel, so that pid is the client, whatever it states.
class NativeClientTest : public PulseAudioTest {};

INSTANTIATE_TEST_SUITE_P(PipeWire, NativeClientTest,
                         ::testing::Values(testing::AudioServerKind::pipeWire,
                                           testing::AudioServerKind::pipeWire14),
                         [](const auto& info) { return testing::serverName(info.param); });

TEST_P(NativeClientTest, ClientOfPipeWireItselfIsKnownByTheKernelsPid) {
    testing::TempDir dir;
    std::filesystem::copy_file("/usr/bin/pw-cat", dir.path() / "zoom");
    testing::ChildProcess zoom(dir.path() / "zoom",
                               {"--record", "--target", testing::PulseServer::microphone,
                                (dir.path() / "out.wav").string()},
                               server.nativeClientEnvironment(), false);
    ASSERT_TRUE(zoom.started());
    const auto clients = pollUntil([](const auto& c) { return !c.empty(); });
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients.front().kernelPid, zoom.pid());
    LinuxProcesses processes;
    const std::vector<MicUse> users = MicProbe::users(audio, processes);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.front().bundleId, "us.zoom.xos");
}

}  // namespace
}  // namespace cuewatch
