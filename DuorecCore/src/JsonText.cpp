/*
 * Writes JSON values as compact text whose strings are escaped so that the result stays on one
 * line and is valid UTF-8. appendJson walks the value recursively and hands strings to
 * appendString and numbers to appendNumber or appendDouble, all of which append to the same output
 * string. A false result from any depth ends the whole walk. plainText reuses it for everything
 * but strings, which it returns without quotes or escapes.
 */
#include "JsonText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace duorec {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) {
        return i < text.size() && (byte(i) & 0xC0) == 0x80;
    };
    // The text must not be empty, as its first byte is read without a length check.
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms, so the two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (text.size() < 3 || !continuation(1) || !continuation(2))
            return 0;
        if (lead == 0xE0 && byte(1) < 0xA0)
            return 0;  // overlong
        if (lead == 0xED && byte(1) >= 0xA0)
            return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (text.size() < 4 || !continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if (lead == 0xF0 && byte(1) < 0x90)
            return 0;  // overlong
        if (lead == 0xF4 && byte(1) >= 0x90)
            return 0;  // beyond U+10FFFF
        return 4;
    }
    // Stray continuation bytes (80 to BF), C0, C1 and F5 to FF end up here.
    return 0;
}

void appendString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Control characters without a short escape get four hex digits: byte 0x1f gives
                // "00", then "1" and "f".
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out.push_back(hexDigits[static_cast<unsigned char>(c) >> 4]);
                    out.push_back(hexDigits[static_cast<unsigned char>(c) & 0xF]);
                } else if (static_cast<unsigned char>(c) < 0x80) {
                    out.push_back(c);
                } else if (const std::size_t length = utf8SequenceLength(text.substr(i))) {
                    out.append(text.substr(i, length));
                    // The whole sequence is copied at once, so continue must skip the ++i below,
                    // or the byte after it would be lost.
                    i += length;
                    continue;
                } else {
                    // Just one byte is passed over, so a cut-off sequence such as E2 82 gives two
                    // replacement characters.
                    out += "\xEF\xBF\xBD";  // U+FFFD keeps the header valid UTF-8
                }
        }
        ++i;
    }
    out.push_back('"');
}

template <typename Number>
void appendNumber(std::string& out, Number number) {
    // A 64-bit integer takes at most 20 characters and the shortest form of a double at most 24,
    // so the buffer cannot run out and the error code needs no check.
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out.append(buffer.data(), result.ptr);
}

// Integral values print without a fraction, as the platform serialiser printed them; the
// rest print in the shortest form that reads back to the same double.
void appendDouble(std::string& out, double number) {
    constexpr double exactIntegerLimit = 9007199254740992.0;  // 2^53
    // 1500.0 prints as 1500 and -0.0 as 0, while 0.5 and 1e300 take the other branch. The limit
    // also keeps the cast within the range of int64. Callers must turn away NaN and infinities
    // first, because to_chars would write them as words that are not JSON.
    if (std::trunc(number) == number && std::fabs(number) < exactIntegerLimit) {
        appendNumber(out, static_cast<std::int64_t>(number));
    } else {
        appendNumber(out, number);
    }
}

}  // namespace

bool appendJson(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first)
                    out.push_back(',');
                first = false;
                appendString(out, key);
                out.push_back(':');
                // What was written so far stays in out, so a caller must discard the text on
                // false.
                if (!appendJson(out, member))
                    return false;
            }
            out.push_back('}');
            return true;
        }
        case Type::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first)
                    out.push_back(',');
                first = false;
                if (!appendJson(out, element))
                    return false;
            }
            out.push_back(']');
            return true;
        }
        case Type::string:
            appendString(out, value.get_ref<const std::string&>());
            return true;
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return true;
        case Type::number_integer:
            appendNumber(out, value.get<std::int64_t>());
            return true;
        // Kept apart from the signed case so that values above 2^63 - 1 do not turn negative.
        case Type::number_unsigned:
            appendNumber(out, value.get<std::uint64_t>());
            return true;
        case Type::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number))
                return false;
            appendDouble(out, number);
            return true;
        }
        case Type::null:
            out += "null";
            return true;
        // Neither kind has a JSON form.
        case Type::binary:
        case Type::discarded:
            return false;
    }
    return false;
}

// Arrays and objects come back as compact JSON and null as "null". A value that cannot be written
// gives an empty string, the same as an empty string value does.
std::string plainText(const nlohmann::json& value) {
    if (value.is_string())
        return value.get<std::string>();
    std::string text;
    if (!appendJson(text, value))
        return {};
    return text;
}

}  // namespace duorec
