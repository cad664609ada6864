// Port texts are typed by the user and read from server lists; the converter
// must take exactly what the header promises, checked here against libc.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "rcon/port.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool allOf(std::string_view text, int (*isDigit)(int)) {
    for (const char c : text) {
        if (!isDigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

int isDecimal(int c) {
    return c >= '0' && c <= '9';
}
int isHex(int c) {
    return isDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// strto* skip any white space and take signs and "0x" themselves, so the
// digits are vetted first and libc only does the arithmetic.
std::optional<std::int32_t> reference(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (!text.starts_with(prefix)) continue;
        const std::string digits(text.substr(prefix.size()));
        if (digits.empty() || !allOf(digits, isHex)) return std::nullopt;
        errno = 0;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(digits.c_str(), &end, 16);
        if (errno != 0 || end != digits.c_str() + digits.size() || value > 0xFFFFFFFFull)
            return std::nullopt;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    const std::string number(text);
    const auto unsignedPart =
        text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
    if (unsignedPart.empty() || !allOf(unsignedPart, isDecimal)) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    if (errno != 0 || end != number.c_str() + number.size() || value < INT32_MIN ||
        value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto expected = reference(input);
    try {
        const auto value = rcon::convertPortText(input);
        check(expected.has_value() && *expected == value);
    } catch (const rcon::ConvertError& error) {
        check(!expected.has_value());
        // what() is a C string: a 0x00 in the text cuts the quoted message there.
        if (input.find('\0') == std::string_view::npos)
            check(std::string(error.what()) ==
                  "'" + std::string(input) + "' is not a valid integer value");
    }

    try {
        const auto port = rcon::portNumber(input);
        check(expected.has_value() && *expected >= 1 && *expected <= 65535 && *expected == port);
    } catch (const rcon::ConvertError&) {
        check(!expected.has_value() || *expected < 1 || *expected > 65535);
    }
    return 0;
}
