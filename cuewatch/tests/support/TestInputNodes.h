#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/evdev/EvdevKeyboard.h"

namespace cuewatch::testing {

// Input nodes for machines without input devices: a regular file under a test's input
// directory stands for an event node, and its text says what the node is.
enum class TestNode { typingKeyboard, otherKeys, notAnInputDevice };

void addTestNode(const std::filesystem::path& inputDirectory, const std::string& name,
                 TestNode kind);

// Opens such a file as the real opener opens a node: a device for the two kinds that send
// keys (one that never delivers anything), nothing otherwise.
std::unique_ptr<evdev::EventDevice> openTestNode(const std::filesystem::path& node);

}  // namespace cuewatch::testing
