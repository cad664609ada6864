#include "rcon/port.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

namespace rcon {
namespace {

bool isDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

// from_chars must consume every byte: nothing may follow the digits.
template <typename Int>
std::optional<Int> parseWhole(std::string_view digits, int base) {
    Int value{};
    const auto* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// The hexadecimal digits, when the text starts with one of the hex prefixes.
std::optional<std::string_view> hexDigits(std::string_view text) {
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (text.starts_with(prefix)) return text.substr(prefix.size());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> portTextValue(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    if (const auto digits = hexDigits(text)) {
        // from_chars takes no sign for unsigned types, so "$-1" fails as it should.
        const auto value = parseWhole<std::uint32_t>(*digits, 16);
        if (!value) return std::nullopt;
        return static_cast<std::int32_t>(*value);
    }
    const bool negative = text.starts_with('-');
    const auto magnitude = negative || text.starts_with('+') ? text.substr(1) : text;
    if (magnitude.empty() || !isDecimalDigit(magnitude.front())) return std::nullopt;
    // The minus stays with the digits so that -2147483648 still fits.
    return parseWhole<std::int32_t>(negative ? text : magnitude, 10);
}

std::int32_t convertPortText(std::string_view text) {
    if (const auto value = portTextValue(text)) return *value;
    throw ConvertError("'" + std::string(text) + "' is not a valid integer value");
}

std::uint16_t portNumber(std::string_view text) {
    const auto value = convertPortText(text);
    if (!isPortNumber(value))
        throw ConvertError("'" + std::string(text) + "' is not a valid port number");
    return static_cast<std::uint16_t>(value);
}

}  // namespace rcon
