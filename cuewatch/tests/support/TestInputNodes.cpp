#include "support/TestInputNodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace cuewatch::testing {

namespace {

constexpr const char* typingText = "typing keyboard";
constexpr const char* otherKeysText = "other keys";

class QuietDevice final : public evdev::EventDevice {
  public:
    explicit QuietDevice(bool typing) : typing_(typing) {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
            readEnd_.reset(ends[0]);
            writeEnd_.reset(ends[1]);
        }
    }
    int fd() const override { return readEnd_.get(); }
    std::optional<evdev::KeyBits> liveKeys() override { return evdev::KeyBits{}; }
    bool typingKeyboard() const override { return typing_; }

  private:
    UniqueFd readEnd_;
    // Held open so that the device never reads as unplugged.
    UniqueFd writeEnd_;
    bool typing_;
};

}  // namespace

void addTestNode(const std::filesystem::path& inputDirectory, const std::string& name,
                 TestNode kind) {
    std::ofstream(inputDirectory / name) << (kind == TestNode::typingKeyboard ? typingText
                                             : kind == TestNode::otherKeys    ? otherKeysText
                                                                              : "not a device");
}

std::unique_ptr<evdev::EventDevice> openTestNode(const std::filesystem::path& node) {
    std::string text;
    std::getline(std::ifstream(node), text);
    if (text == typingText || text == otherKeysText) {
        return std::make_unique<QuietDevice>(text == typingText);
    }
    return nullptr;
}

}  // namespace cuewatch::testing
