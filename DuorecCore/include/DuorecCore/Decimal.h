#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace duorec {

// An optional "+" or "-", then one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// A decimal floating-point number (optional sign, digits, fraction, exponent) whose value is
// finite. "nan", "inf" and numbers beyond the double range give nothing.
std::optional<double> parseFiniteNumber(std::string_view text);

}  // namespace duorec
