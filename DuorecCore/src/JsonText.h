#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace duorec {

// Appends `value` as compact JSON with object keys in sorted order, escaping "/" as the
// platform serialiser did. Returns false when the value holds a number JSON cannot express
// (not-a-number, infinities); `out` is then left in an unspecified state.
bool appendJson(std::string& out, const nlohmann::json& value);

// The plain text of a scalar header value: strings unchanged, integers and integral floats
// without a fraction.
std::string plainText(const nlohmann::json& value);

}  // namespace duorec
