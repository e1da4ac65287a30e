// The command reader against hostile input: every line that is not a command disappears
// without trace, and whatever follows it is still read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "CommandReader.h"
#include "LineWriter.h"

namespace cuewatch {
namespace {

// Feeds `input` through a pipe and gives every command read, in order.
std::vector<Command> commandsOf(const std::string& input) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::thread feeder([&input, fd = ends[1]] {
        std::size_t fed = 0;
        while (fed < input.size()) {
            const ssize_t put = ::write(fd, input.data() + fed, input.size() - fed);
            if (put <= 0) {
                break;
            }
            fed += static_cast<std::size_t>(put);
        }
        ::close(fd);
    });
    std::vector<Command> commands;
    readCommands(ends[0], [&](Command command) { commands.push_back(std::move(command)); });
    feeder.join();
    ::close(ends[0]);
    return commands;
}

const std::string sitesOn = R"({"type":"sites","enabled":true})";

TEST(CommandReaderTest, ReadsEveryLineIncludingALastOneWithoutLineFeed) {
    EXPECT_EQ(commandsOf(sitesOn + "\n" + R"({"type":"request-permission"})"),
              (std::vector<Command>{Command::sites(true), Command::requestPermission()}));
    EXPECT_EQ(commandsOf(""), std::vector<Command>{});
    EXPECT_EQ(commandsOf("\n\n" + sitesOn + "\n\n"), std::vector<Command>{Command::sites(true)});
}

struct HostileCase {
    const char* name;
    std::string line;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileLineTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileLineTest, IsDroppedAndTheNextLineStillCounts) {
    EXPECT_EQ(commandsOf(GetParam().line + "\n" + sitesOn + "\n"),
              std::vector<Command>{Command::sites(true)});
}

std::string binaryGarbage() {
    std::string bytes;
    for (int i = 0; i < 100000; ++i) {
        const char c = static_cast<char>((i * 7919 + 13) % 256);
        bytes.push_back(c == '\n' ? '\0' : c);
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileLineTest,
    ::testing::Values(
        HostileCase{"tenMegabytes", std::string(10 * 1024 * 1024, 'x')},
        HostileCase{"megabyteString", R"({"type":"sites","enabled":true,"x":")" +
                                          std::string(1024 * 1024, 'a') + R"("} trailing)"},
        HostileCase{"longerThanTheLimit", R"({"type":"sites","enabled":false,"x":")" +
                                              std::string(maxCommandLineBytes, 'a') + R"("})"},
        HostileCase{"binaryGarbage", binaryGarbage()},
        HostileCase{"invalidUtf8", "{\"type\":\"\xff\xfe\xc0\xaf\",\"enabled\":true}"},
        HostileCase{"deeplyNestedArrays", std::string(100000, '[') + std::string(100000, ']')},
        HostileCase{"deeplyNestedObjects",
                    [] {
                        std::string nested;
                        for (int i = 0; i < 100000; ++i) {
                            nested += R"({"a":)";
                        }
                        return nested + "1" + std::string(100000, '}');
                    }()},
        HostileCase{"unclosedNesting", std::string(500000, '{')},
        // A valid command but for a value nested deeper than any command: dropped whole.
        HostileCase{"deeperThanAnyCommand", R"({"type":"sites","enabled":false,"x":[[[[1]]]]})"},
        HostileCase{"nul", std::string("{\"type\":\"sites\"\0,\"enabled\":true}", 32)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandReaderTest, OverlongLineIsDroppedEvenWhenItIsAValidCommand) {
    const std::string padded = R"({"type":"sites","enabled":false,"pad":")" +
                               std::string(maxCommandLineBytes, ' ') + R"("})";
    EXPECT_EQ(commandsOf(padded), std::vector<Command>{});
}

TEST(LineWriterTest, LinesFromManyThreadsArriveWhole) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    LineWriter writer(ends[1]);
    constexpr int threads = 4;
    constexpr int linesEach = 50;
    // Longer than what a pipe takes in one go, so a careless writer would interleave.
    const std::string body(100000, 'x');
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < linesEach; ++i) {
                writer.emit(std::string(1, static_cast<char>('a' + t)) + body);
            }
        });
    }
    for (std::thread& w : writers) {
        w.join();
    }
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);

    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = received.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string_view line(received.data() + start, end - start);
        ASSERT_EQ(line.size(), body.size() + 1);
        EXPECT_EQ(line.substr(1), body);
        ++count;
    }
    EXPECT_EQ(start, received.size());
    EXPECT_EQ(count, static_cast<std::size_t>(threads * linesEach));
}

}  // namespace
}  // namespace cuewatch
