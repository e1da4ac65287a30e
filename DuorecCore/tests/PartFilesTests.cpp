/*
 * Checks how track and timeline files are named, how names are parsed back and how the next part
 * number is chosen. It also covers the decimal parsers, whose strictness decides which part
 * numbers a file name may carry. Refused input is expected as nullopt.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuorecCore/Decimal.h"
#include "DuorecCore/PartFiles.h"

namespace duorec {
namespace {

TEST(TrackFileName, NamesPartZeroWithoutNumber) {
    EXPECT_EQ(trackFileName("them", 0), "them.m4a");
    EXPECT_EQ(trackFileName("me", 12), "me.12.m4a");
    // Writing accepts a negative part although parsing the same name gives nullopt, so such a file
    // would not count in nextPart.
    EXPECT_EQ(trackFileName("me", -2), "me.-2.m4a");
}

TEST(ParseTrackFileName, AcceptsTheTrackGrammarOnly) {
    struct Case {
        std::string name;
        std::optional<TrackFile> expected;
    };
    // Stray dots and leading zeros are tolerated, while letter case, spaces and extra pieces are
    // not. The largest int64 is accepted and the number one above it is refused. The name with a
    // NUL needs its explicit length of 7, or it would end after "me".
    const std::vector<Case> cases = {
        {"me.m4a", TrackFile{"me", 0}},
        {"them.7.m4a", TrackFile{"them", 7}},
        {"me..m4a", TrackFile{"me", 0}},
        {".me.m4a", TrackFile{"me", 0}},
        {"me.m4a.", TrackFile{"me", 0}},
        {"me.+4.m4a", TrackFile{"me", 4}},
        {"me.007.m4a", TrackFile{"me", 7}},
        {"them.9223372036854775807.m4a", TrackFile{"them", 9223372036854775807}},
        {"me.0.m4a", std::nullopt},
        {"me.-2.m4a", std::nullopt},
        {"me.x.m4a", std::nullopt},
        {"me.+-4.m4a", std::nullopt},
        {"me.+.m4a", std::nullopt},
        {"me.9223372036854775808.m4a", std::nullopt},
        {"me. 4.m4a", std::nullopt},
        {"you.m4a", std::nullopt},
        {"me.M4A", std::nullopt},
        {"Me.m4a", std::nullopt},
        {"me.1.2.m4a", std::nullopt},
        {"me.1.json", std::nullopt},
        {"part.3.json", std::nullopt},
        {"me", std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
        {std::string("me\0.m4a", 7), std::nullopt},
        {"me.\xFF.m4a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseTrackFileName(c.name), c.expected) << c.name;
}

TEST(NextPart, FollowsTheLargestPartOfEitherTrack) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(nextPart(Names{}), 0);
    // None of these parses as a track file: "me.0.m4a" is refused for its zero, and timeline files
    // do not count. The result is the same as for an empty list.
    EXPECT_EQ(nextPart(Names{"part.2.json", "notes.txt", "me.0.m4a"}), 0);
    EXPECT_EQ(nextPart(Names{"me.m4a", "them.m4a"}), 1);
    EXPECT_EQ(nextPart(Names{"me.m4a", "them.2.m4a", "part.2.json"}), 3);
    // Parts compare as numbers, not as text, where "9" would come after "10".
    EXPECT_EQ(nextPart(Names{"me.10.m4a", "them.9.m4a", "me.2.m4a"}), 11);
    const auto largest = std::numeric_limits<std::int64_t>::max();
    // Adding one would overflow, so the largest part is returned again.
    EXPECT_EQ(nextPart(Names{"me.9223372036854775807.m4a"}), largest);
}

TEST(PartTimeline, NamesAndWritesTheStart) {
    EXPECT_EQ(partTimelineFileName(2), "part.2.json");
    EXPECT_EQ(partTimelineJson(1500), "{\"startMs\":1500}");
    // A fraction of a millisecond is kept, while the whole number above loses its ".0".
    EXPECT_EQ(partTimelineJson(1500.25), "{\"startMs\":1500.25}");
}

TEST(Decimal, IntegersTakeOneSignAndDigitsWithinRange) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> expected;
    };
    // The smallest int64 has a magnitude one above the largest, so it must be accepted although
    // the same digits without the minus are refused.
    const std::vector<Case> cases = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDecimalInteger(c.text), c.expected) << c.text;
}

TEST(Decimal, NumbersMustBeFinite) {
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    // The whole text must be a number, so "12ms" is refused and not read as 12. 1e400 is well
    // formed but beyond the range of a double.
    const std::vector<Case> cases = {
        {"1500", 1500.0},
        {"-3.5", -3.5},
        {"+2", 2.0},
        {"1.5e3", 1500.0},
        {".5", 0.5},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"-infinity", std::nullopt},
        {"1e400", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"12ms", std::nullopt},
        {" 1", std::nullopt},
        {"+-1", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseFiniteNumber(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace duorec
