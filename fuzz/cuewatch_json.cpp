// Any bytes written as a JSON string value: the result is one valid JSON string on one line,
// and it decodes to the input with U+FFFD in place of ill-formed UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CuewatchCore/Wire.h"
#include "Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string value = cuewatch::Wire::json(input);
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20) {
            std::abort();
        }
    }
    const nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
    if (!parsed.is_string() || parsed.get<std::string>() != cuewatch::text::repairUtf8(input)) {
        std::abort();
    }
    const std::string line =
        cuewatch::Wire::line(cuewatch::Wire::micHolders, {{std::string(input), "app", true}});
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!line.starts_with(R"({"type":"mic",)") || !object.is_object() ||
        object["holders"].size() != 1) {
        std::abort();
    }
    return 0;
}
