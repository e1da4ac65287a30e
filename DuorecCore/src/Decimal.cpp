#include "DuorecCore/Decimal.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace duorec {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// from_chars takes a "-" but no "+"; drop a "+" that is directly followed by a digit or point.
std::string_view withoutPlus(std::string_view text) {
    if (text.size() >= 2 && text[0] == '+' && (isDigit(text[1]) || text[1] == '.')) {
        return text.substr(1);
    }
    return text;
}

}  // namespace

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    const std::string_view unsigned_part =
        !text.empty() && (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
    if (unsigned_part.empty() || !isDigit(unsigned_part[0]))
        return std::nullopt;
    const std::string_view digits = text[0] == '+' ? unsigned_part : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::optional<double> parseFiniteNumber(std::string_view text) {
    text = withoutPlus(text);
    if (text.empty() || text[0] == '+')
        return std::nullopt;
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace duorec
