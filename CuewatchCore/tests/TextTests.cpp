#include <gtest/gtest.h>

#include <unicode/unistr.h>

#include <random>
#include <string>
#include <vector>

#include "Text.h"

namespace cuewatch::text {
namespace {

std::string icuRoundTrip(const std::string& bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

// Our own repair and ICU's conversion agree on every byte string, so the JSON lines and the
// ICU-based rules see the same text.
TEST(Text, RepairAgreesWithIcuOnRandomBytes) {
    std::mt19937 random(3);
    const std::vector<unsigned char> interesting = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2,
                                                    0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5,
                                                    0xFF, 0xA0, 0x9F, 0x90, 0x8F};
    for (int i = 0; i < 20000; ++i) {
        std::string bytes(random() % 12, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(interesting[random() % interesting.size()]);
        }
        const std::string repaired = repairUtf8(bytes);
        ASSERT_EQ(repaired, icuRoundTrip(bytes));
        ASSERT_TRUE(isWellFormedUtf8(repaired));
        ASSERT_EQ(isWellFormedUtf8(bytes), repaired == bytes);
    }
}

TEST(Text, FoldUsesTheFullLowerCaseMappingAndNfc) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ABC xyz", "abc xyz"},
        {"\xC3\x89", "\xC3\xA9"},   // É
        {"E\xCC\x81", "\xC3\xA9"},  // E + combining acute
        {"\xC4\xB0", "i\xCC\x87"},  // İ: full mapping, two code points
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
        {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
        {"\xFF", "\xEF\xBF\xBD"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(fold(input), expected) << input;
    }
    EXPECT_EQ(nfc("A\xCC\x8A"), "\xC3\x85");
    EXPECT_EQ(nfc("Plain"), "Plain");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a b  ", "a b"},
        {"\t\n\r\x0b\x0c"
         "a",
         "a"},
        {"\xC2\x85\xC2\xA0"
         "a\xE2\x80\xA8\xE2\x80\xA9\xE3\x80\x80",
         "a"},
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},  // zero width space is not white space
        {"   ", ""},
        {"", ""},
        {" \xFF ", "\xFF"},
        {"a\xE3\x80", "a\xE3\x80"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(trim(input), expected) << input;
    }
}

TEST(Text, GraphemesCountUserPerceivedCharacters) {
    Graphemes graphemes;
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},
        {"abc", 3},
        {" abc ", 5},
        {"a\r\nb", 3},
        {"\r\r\n", 2},
        {"e\xCC\x81", 1},
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},  // flag
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
        {"\xE0\xA4\x95\xE0\xA4\xBF", 1},  // Devanagari syllable
        {"\xFF\xFE", 2},
    };
    for (const auto& [input, count] : cases) {
        EXPECT_EQ(graphemes.count(input), count) << input;
    }
    EXPECT_EQ(graphemes.prefixBytes("e\xCC\x81xy", 1), 3u);
    EXPECT_EQ(graphemes.prefixBytes("e\xCC\x81xy", 2), 4u);
    EXPECT_EQ(graphemes.prefixBytes("e\xCC\x81xy", 9), 5u);
    EXPECT_EQ(graphemes.prefixBytes("a\r\nb", 2), 3u);
    EXPECT_EQ(graphemes.prefixBytes("abc", 0), 0u);
}

TEST(Text, WordCharactersAreUnicodeLettersNumbersAndUnderscore) {
    Graphemes graphemes;
    EXPECT_TRUE(graphemes.allWordCharacters("abc_123"));
    EXPECT_TRUE(graphemes.allWordCharacters("caf\xC3\xA9"));
    EXPECT_TRUE(graphemes.allWordCharacters("cafe\xCC\x81"));
    EXPECT_TRUE(graphemes.allWordCharacters("\xD9\xA3\xE2\x85\xA0"));  // Arabic three, Roman one
    EXPECT_FALSE(graphemes.allWordCharacters("a-b"));
    EXPECT_FALSE(graphemes.allWordCharacters("a b"));
    EXPECT_FALSE(graphemes.allWordCharacters("ok!"));
    EXPECT_FALSE(graphemes.allWordCharacters("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(graphemes.allWordCharacters("a\xFF"));
    EXPECT_TRUE(graphemes.allWordCharacters("__"));
    EXPECT_FALSE(graphemes.allWordCharacters("a_\xCC\x81"));  // "_" with an acute accent
}

}  // namespace
}  // namespace cuewatch::text
