/*
 * Checks how the command line is read: finding an option's value, turning values into numbers with
 * 0 for whatever does not parse, and picking the command to run. The option readers work on the
 * whole argument list, program path included. For dispatch, a table of recording commands stands
 * in for the real ones, so each case shows which command ran, what status came back and what was
 * logged.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandLine.h"

namespace duorec {
namespace {

using Args = std::vector<std::string>;

TEST(ArgValue, FirstOccurrenceDecidesAndValuesAreLiteral) {
    const Args args = {"duorec", "record", "--dir", "--part", "--part", "2", "--dir", "/tmp/x"};
    // A value is simply the next argument, even when it looks like an option. So --dir at index 2
    // takes "--part" from index 3, and that same index 3, as the first --part, takes the "--part"
    // at index 4.
    EXPECT_EQ(argValue(args, "--dir"), "--part");
    EXPECT_EQ(argValue(args, "--part"), "--part");
    EXPECT_EQ(argValue(args, "--mic"), std::nullopt);
    // An option in last place has no value.
    EXPECT_EQ(argValue(Args{"duorec", "record", "--dir"}, "--dir"), std::nullopt);
    // The program path is scanned too.
    EXPECT_EQ(argValue(Args{"--dir", "x"}, "--dir"), "x");
    EXPECT_EQ(argValue(Args{}, "--dir"), std::nullopt);
}

TEST(PartOption, IsASignedIntegerElseZero) {
    struct Case {
        Args args;
        std::int64_t part;
    };
    // The whole value must parse: "2.5" gives 0 and not 2. A number too large for 64 bits gives 0
    // as well, not the nearest limit, and of two --part options the first counts.
    const std::vector<Case> cases = {
        {{"duorec", "record"}, 0},
        {{"duorec", "record", "--part", "2"}, 2},
        {{"duorec", "record", "--part", "+3"}, 3},
        {{"duorec", "record", "--part", "-1"}, -1},
        {{"duorec", "record", "--part", "two"}, 0},
        {{"duorec", "record", "--part", "2.5"}, 0},
        {{"duorec", "record", "--part", "99999999999999999999"}, 0},
        {{"duorec", "record", "--part"}, 0},
        {{"duorec", "record", "--part", "4", "--part", "5"}, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(partOption(c.args), c.part) << c.args.back();
}

TEST(StartOffsetOption, IsAFiniteNumberElseZero) {
    struct Case {
        std::string value;
        double offset;
    };
    // "1e999" is beyond the range of a double and ends as 0, like the written infinities.
    const std::vector<Case> cases = {
        {"1500", 1500}, {"1500.5", 1500.5}, {"-20", -20}, {"1e3", 1000}, {"nan", 0},
        {"inf", 0},     {"-inf", 0},        {"1e999", 0}, {"soon", 0},   {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startOffsetOption(Args{"duorec", "record", "--start-ms", c.value}), c.offset)
            << c.value;
    }
    EXPECT_EQ(startOffsetOption(Args{"duorec", "record"}), 0);
}

TEST(TestMode, OnlyExactlyOne) {
    EXPECT_TRUE(isTestMode("1"));
    for (const char* value : {"true", "01", "1 ", "", "yes"})
        EXPECT_FALSE(isTestMode(value)) << value;
    // A null pointer is what getenv() returns for a variable that is not set.
    EXPECT_FALSE(isTestMode(nullptr));
}

}  // namespace
}  // namespace duorec

namespace duorec {
namespace {

// Filled by the commands of table() and by the test's log function. Each case takes a fresh one.
struct Recorded {
    std::vector<std::string> ran;
    std::vector<std::string> logged;
};

// The entries keep a reference to recorded, which must outlive them. Their names are views of
// string literals, so copying the view is enough.
std::vector<CommandEntry> table(Recorded& recorded) {
    const auto entry = [&](std::string_view name, std::size_t minimum, bool needsDirectory) {
        return CommandEntry{name, minimum, needsDirectory, [&recorded, name] {
                                recorded.ran.emplace_back(name);
                                // Neither 0 nor the 1 of a usage error, so a 7 from dispatch() can
                                // only be the command's own status passed on.
                                return 7;
                            }};
    };
    // The minimum counts the program path: "duorec permissions" just reaches 2, and "duorec record
    // --dir" stays at 3, below 4.
    return {entry("permissions", 2, false), entry("record", 4, true), entry("join", 4, true)};
}

TEST(Dispatch, RunsTheMatchingCommandOrLogsUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string ran;  // empty: usage line and status 1
    };
    const std::vector<Case> cases = {
        {{"duorec"}, ""},
        {{}, ""},
        {{"duorec", "permissions"}, "permissions"},
        {{"duorec", "permissions", "extra"}, "permissions"},
        {{"duorec", "Permissions"}, ""},
        {{"duorec", "record", "--dir"}, ""},
        {{"duorec", "record", "--dir", "/tmp/d"}, "record"},
        {{"duorec", "join", "--dir", "/tmp/d"}, "join"},
        {{"duorec", "record", "--part", "2", "--dir"}, ""},  // four arguments, no --dir value
        {{"duorec", "join", "--out", "x", "--part"}, ""},    // four arguments, no --dir at all
        {{"duorec", "writer-probe"}, ""},                    // not in this table
    };
    for (const auto& c : cases) {
        Recorded recorded;
        const auto commands = table(recorded);
        const int status = dispatch(
            commands, c.args, [&](std::string_view line) { recorded.logged.emplace_back(line); });
        if (c.ran.empty()) {
            EXPECT_EQ(status, 1);
            EXPECT_TRUE(recorded.ran.empty());
            // Exactly one line, even for an empty argument list.
            EXPECT_EQ(recorded.logged, std::vector<std::string>{std::string(usageLine)});
        } else {
            EXPECT_EQ(status, 7);
            EXPECT_EQ(recorded.ran, std::vector<std::string>{c.ran});
            EXPECT_TRUE(recorded.logged.empty());
        }
    }
}

TEST(Dispatch, UsageLineIsWordForWord) {
    EXPECT_EQ(usageLine,
              "usage: duorec record --dir DIR [--part N --start-ms X] [--mic UID] | join --dir DIR "
              "| permissions | mic-auth | audio-auth | encode --out FILE.m4a");
}

}  // namespace
}  // namespace duorec
