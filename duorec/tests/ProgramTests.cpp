/*
 * Runs the built program as a child process and checks what shows from outside: its exit status,
 * its two output streams and the descriptors it holds. Three of the tests go through runProgram,
 * which hands back the status and the output once the program has ended. The last one spawns the
 * program itself, because it has to start it with descriptors closed and look into /proc while it
 * still runs. There the test lets the program go by closing its end of a FIFO, and only then waits
 * for its status.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommandLine.h"
#include "RunProgram.h"
#include "media/tests/MediaTestSupport.h"

extern char** environ;

namespace duorec {
namespace {

using testing::runProgram;

const std::string usage = std::string(usageLine) + "\n";

TEST(Program, UsageLineAndStatusOneWithNothingOnStandardOutput) {
    // No command, an unknown one, an option without its value and an empty string as the command
    // all end the same way.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"record", "--dir"},
        {"join", "--dir"},
        {"record", "--part", "2", "--start-ms"},  // four arguments but no --dir value
        {"join", "--part", "1", "--dir"},
        {""},
    };
    for (const auto& args : cases) {
        const auto result = runProgram(DUOREC_BINARY, args);
        EXPECT_EQ(result.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(result.err, usage) << ::testing::PrintToString(args);
        EXPECT_EQ(result.out, "") << ::testing::PrintToString(args);
    }
}

TEST(Program, WriterProbeIsNotOfferedOutsideTestMode) {
    // Test mode is switched on with the value 1, as in the last test of this file. The value 01
    // must not do it, so comparing the two as numbers would fail here.
    const auto result = runProgram(DUOREC_BINARY, {"writer-probe"}, {"HALVEX_DUOREC_TEST=01"});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
}

TEST(Program, AnyArgumentsEndInAnOrderlyStatus) {
    // Whatever the random commands create stays in a folder of their own.
    char folder[] = "/tmp/duorec-arguments-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The seed is fixed and the picks use plain remainders, so each run tries the same 40 command
    // lines and a failure can be repeated. Remainder 7 gives from 0 to 6 arguments.
    std::mt19937 random(20261216);
    // Real commands and options are mixed with values that are hard to parse: no number, a number
    // beyond 64 bits, one near the largest double, an empty string, and bytes that are not UTF-8.
    const std::vector<std::string> pieces = {"record",
                                             "join",
                                             "encode",
                                             "permissions",
                                             "writer-probe",
                                             "--dir",
                                             "--part",
                                             "--start-ms",
                                             "--mic",
                                             "--out",
                                             "--me",
                                             "--them",
                                             "nan",
                                             "-1",
                                             "99999999999999999999",
                                             "",
                                             std::string("\xFF\xFE\x00x", 4),
                                             "nested/dir",
                                             "1e308"};
    for (int run = 0; run < 40; ++run) {
        std::vector<std::string> args(random() % 7);
        for (auto& arg : args)
            arg = pieces[random() % pieces.size()];
        const auto result = runProgram(DUOREC_BINARY, args, {}, "stop\n", folder);
        EXPECT_TRUE(result.status == 0 || result.status == 1 || result.status == 2)
            << ::testing::PrintToString(args) << " gave " << result.status << result.err;
    }
    // With an error code, a failed clean-up does not throw and so does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Started with standard descriptors closed, the program opens /dev/null on them before anything
// else; otherwise the first file it opens takes the place of one, and frames or log lines go
// into it. The fixture is a FIFO: the program holds it open, past start-up, until the test opens
// the other end, and a descriptor taken by it would show.
TEST(Program, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    // With {1}, descriptors 0 and 2 stay open on the file `kept` and must still lead there later;
    // only the closed one may move to /dev/null.
    const std::vector<std::set<int>> cases = {{1}, {0, 1, 2}};
    for (const auto& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        testing::TempDir dir;
        const auto fixture = dir / "me.wav";
        ASSERT_EQ(::mkfifo(fixture.c_str(), 0600), 0);
        const auto kept = dir / "kept";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd) {
            if (closed.count(fd))
                posix_spawn_file_actions_addclose(&actions, fd);
            else
                posix_spawn_file_actions_addopen(&actions, fd, kept.c_str(), O_RDWR | O_CREAT,
                                                 0600);
        }
        std::vector<std::string> args = {
            DUOREC_BINARY, "writer-probe",   "--dir",  (dir / "out").string(),
            "--me",        fixture.string(), "--them", fixture.string()};
        // Placed ahead of the inherited variables, since glibc's getenv returns the first match in
        // the list.
        std::vector<std::string> environment = {"HALVEX_DUOREC_TEST=1"};
        for (char** variable = environ; *variable != nullptr; ++variable)
            environment.emplace_back(*variable);
        // posix_spawn takes arrays of char pointers with a null at the end. The pointers lead into
        // the strings themselves, so `args` and `environment` must stay alive and unchanged until
        // the program is spawned.
        const auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> list;
            for (auto& s : strings)
                list.push_back(s.data());
            list.push_back(nullptr);
            return list;
        };
        auto argv = pointers(args);
        auto envp = pointers(environment);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, DUOREC_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);

        // Opening the FIFO's other end without blocking works once the program has it open.
        int otherEnd = -1;
        // Opening a FIFO for writing without blocking fails while nobody has it open for reading,
        // so success tells that the program has come to its fixture. 2000 tries 5 ms apart give it
        // about ten seconds.
        for (int wait = 0; wait < 2000 && otherEnd < 0; ++wait) {
            otherEnd = ::open(fixture.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (otherEnd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GE(otherEnd, 0) << "the program never opened its fixture";
        const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
        // Its open call returns a moment after the other end is there.
        const auto holdsFixture = [&] {
            // The folder holds one link for each open descriptor. A link that cannot be read comes
            // back as an empty path, which does not equal the fixture, and the loop below asks
            // again.
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
                if (std::filesystem::read_symlink(entry.path(), error) == fixture)
                    return true;
            }
            return false;
        };
        for (int wait = 0; wait < 2000 && otherEnd >= 0 && !holdsFixture(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int fd = 0; fd <= 2; ++fd) {
            std::error_code error;
            // The link shows a resolved path, so `kept` is resolved too before the two are
            // compared.
            const auto target =
                std::filesystem::read_symlink(descriptors / std::to_string(fd), error);
            EXPECT_EQ(target, closed.count(fd) ? std::filesystem::path("/dev/null")
                                               : std::filesystem::canonical(kept))
                << "descriptor " << fd << ": " << error.message();
        }
        // Closing the test's end gives the program end of file, so it finds its fixture empty and
        // ends. If the FIFO never opened, nothing would let the program go, and it is killed so
        // that waitpid does not wait for ever.
        if (otherEnd >= 0)
            ::close(otherEnd);
        else
            ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // An empty fixture: the probe refuses it and ends.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
}

}  // namespace
}  // namespace duorec
