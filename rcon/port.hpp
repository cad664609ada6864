#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace rcon {

// A port text that is not a number, or not a usable port.
class ConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decimal with optional sign, or "$", "x", "X", "0x", "0X" hexadecimal up to
// 0xFFFFFFFF (wrapping to negative); only blanks (0x20) may lead, nothing may follow.
// None when the text is not such a number.
std::optional<std::int32_t> portTextValue(std::string_view text);

// portTextValue, throwing ConvertError when there is none.
std::int32_t convertPortText(std::string_view text);

// The values a port may have.
constexpr bool isPortNumber(std::int32_t value) {
    return value >= 1 && value <= 65535;
}

// convertPortText, then the value must lie in 1..65535.
std::uint16_t portNumber(std::string_view text);

}  // namespace rcon
