#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandLine.h"
#include "RunProgram.h"

namespace duorec {
namespace {

using testing::runProgram;

const std::string usage = std::string(usageLine) + "\n";

TEST(Program, UsageLineAndStatusOneWithNothingOnStandardOutput) {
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
    const auto result = runProgram(DUOREC_BINARY, {"writer-probe"}, {"HALVEX_DUOREC_TEST=01"});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
}

TEST(Program, AnyArgumentsEndInAnOrderlyStatus) {
    // Whatever the random commands create stays in a folder of their own.
    char folder[] = "/tmp/duorec-arguments-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::mt19937 random(20261216);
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
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace duorec
