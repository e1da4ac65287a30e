#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuorecCore/RecorderCommand.h"

namespace duorec {
namespace {

TEST(ParseCommand, ReadsControlLines) {
    struct Case {
        std::string line;
        RecorderCommand expected;
    };
    const std::vector<Case> cases = {
        {"pause", command::Pause{}},
        {"resume", command::Resume{}},
        {"  stop \t", command::Stop{}},
        {"\xC2\xA0stop\xE3\x80\x80", command::Stop{}},  // no-break and ideographic spaces
        {"Stop", command::Unknown{"Stop"}},
        {"pause now", command::Unknown{"pause now"}},
        {"stop\r", command::Unknown{"stop\r"}},  // a carriage return is not trimmed
        {"mic", command::Unknown{"mic"}},
        {"mic   ", command::Unknown{"mic"}},
        {"mic auto", command::Mic{}},
        {"mic    auto  ", command::Mic{}},
        {"mic AppleUSBAudioEngine:Foo:1", command::Mic{"AppleUSBAudioEngine:Foo:1"}},
        {"mic  alsa_input.usb mic ", command::Mic{"alsa_input.usb mic"}},
        {"mic\tusb-1", command::Unknown{"mic\tusb-1"}},
        {"", command::Unknown{""}},
        {std::string("sto\0p", 5), command::Unknown{std::string("sto\0p", 5)}},
        {"\xFF\xFE", command::Unknown{"\xFF\xFE"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseCommand(c.line), c.expected) << c.line;
}

TEST(TrimSpacesAndTabs, KeepsLineBreaksAndInnerSpace) {
    EXPECT_EQ(trimSpacesAndTabs(" \t a b \t "), "a b");
    EXPECT_EQ(trimSpacesAndTabs("\na\n"), "\na\n");
    EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
    // A lone lead byte of a multi-byte space is not a space.
    EXPECT_EQ(trimSpacesAndTabs("a\xE3\x80"), "a\xE3\x80");
}

}  // namespace
}  // namespace duorec
