#pragma once

#include <algorithm>
#include <string_view>

namespace rcon {

// Case as the server's strcasecmp sees it (mvdsv never sets a locale): A-Z and a-z only,
// whatever locale this program runs in.
constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool startsWithoutCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

inline bool sameWithoutCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithoutCase(a, b);
}

inline bool lessWithoutCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return asciiLower(x) < asciiLower(y);
    });
}

}  // namespace rcon
