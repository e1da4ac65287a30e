// The permission commands and the microphone check of a recording, on the simulated server.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "PermissionCommands.h"
#include "RecordCommand.h"
#include "dispatch/VirtualScheduler.h"
#include "platform/simulated/SimulatedAudio.h"

namespace duorec {
namespace {

// Puts an Output on two files in memory, so that a test can compare exactly what was sent and
// logged. The members are built in the order they are declared, and output needs the queue and
// both descriptors, so it has to stay below them.
class PermissionTest : public ::testing::Test {
  protected:
    ~PermissionTest() override {
        ::close(frames_);
        ::close(logs_);
    }
    std::string read(int fd) {
        // The offset of the end is the file's size. Seeking there also leaves the offset where the
        // next write has to go on, and pread then reads from the start without moving it.
        std::string all(std::size_t(::lseek(fd, 0, SEEK_END)), '\0');
        ::pread(fd, all.data(), all.size(), 0);
        return all;
    }
    std::string frames() {
        // Frames wait on the queue until it runs, so it is run dry before the file is read.
        scheduler.runUntilIdle();
        return read(frames_);
    }
    std::string logs() { return read(logs_); }

    VirtualScheduler scheduler;
    std::unique_ptr<TaskQueue> outQ = scheduler.makeSerialQueue("out");
    int frames_ = memfd_create("frames", 0);
    int logs_ = memfd_create("logs", 0);
    Output output{*outQ, frames_, logs_};
    simulated::SimulatedAudio audio{scheduler, scheduler.now()};
};

// One state of the server's answers and the three frames expected for it, in the order the
// commands run and without their newlines.
struct AccessCase {
    MicAccess mic;
    std::optional<int> systemAudio;
    const char* permissions;
    const char* micAuth;
    const char* audioAuth;
};

class Reports : public PermissionTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(Reports, EachCommandWritesItsOneFrameAndSucceeds) {
    audio.micAnswer = GetParam().mic;
    audio.systemAnswer = GetParam().systemAudio;
    // Refused access is a result to report and no failure, so the commands return 0 in every case
    // of the list.
    EXPECT_EQ(reportPermissions(audio, output), 0);
    EXPECT_EQ(requestMicPermission(audio, output), 0);
    EXPECT_EQ(requestSystemAudioPermission(audio, output), 0);
    EXPECT_EQ(frames(), std::string(GetParam().permissions) + "\n" + GetParam().micAuth + "\n" +
                            GetParam().audioAuth + "\n");
    // Only an undecided state is asked about.
    EXPECT_EQ(audio.micRequests, GetParam().mic == MicAccess::notDetermined ? 1 : 0);
    // A missing answer counts as 2, undecided, and is asked about once like a 2; 0 and 1 are
    // settled and lead to no request.
    EXPECT_EQ(audio.systemRequests, GetParam().systemAudio.value_or(2) == 2 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, Reports,
    ::testing::Values(
        // The server takes our connection.
        AccessCase{MicAccess::authorized, 0, R"({"mic":"authorized","systemAudio":0})",
                   R"({"status":"authorized"})", R"({"status":0})"},
        // The server refuses us.
        AccessCase{MicAccess::denied, 1, R"({"mic":"denied","systemAudio":1})",
                   R"({"status":"denied"})", R"({"status":1})"},
        // No server to ask.
        AccessCase{MicAccess::notDetermined, 2, R"({"mic":"notDetermined","systemAudio":2})",
                   R"({"status":"notDetermined"})", R"({"status":2})"},
        AccessCase{MicAccess::restricted, std::nullopt, R"({"mic":"restricted","systemAudio":2})",
                   R"({"status":"restricted"})", R"({"status":2})"}));

TEST_F(PermissionTest, ARecordingWithoutMicrophoneAccessWarnsAndGoesOn) {
    const std::vector<std::tuple<MicAccess, const char*, const char*>> cases = {
        {MicAccess::authorized, "", ""},
        {MicAccess::denied,
         "no microphone access: allow HALVEX in the audio server's access control, Microphone\n",
         "{\"code\":\"no-mic\",\"t\":\"warn\"}\n"},
        // Asked, and refused: a warning without a log line.
        {MicAccess::notDetermined, "", "{\"code\":\"no-mic\",\"t\":\"warn\"}\n"},
    };
    for (const auto& [access, logged, sent] : cases) {
        // The cases share the two files, so each starts with both empty. The offsets have to go
        // back as well: after a truncation alone, the next write would land at the old offset and
        // leave zero bytes before it. The two results are joined with | and give 0 only if both
        // calls succeeded.
        ASSERT_EQ(::ftruncate(frames_, 0) | ::ftruncate(logs_, 0), 0);
        ::lseek(frames_, 0, SEEK_SET);
        ::lseek(logs_, 0, SEEK_SET);
        audio.micAnswer = access;
        checkMicAccess(audio, output);
        EXPECT_EQ(logs(), logged);
        EXPECT_EQ(frames(), sent);
    }
}

}  // namespace
}  // namespace duorec
