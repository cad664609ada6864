/*
 * Turns raw Quake console bytes into plain text in two passes. The first walks the bytes once,
 * asking a helper at each '^' how many bytes of markup to skip and which character, if any, they
 * stand for, while links are handled in the walk itself because their end is not known in advance.
 * The second maps each remaining byte through a fixed glyph table. Nothing is kept between calls.
 */
#include "rcon/quake_text.hpp"

#include <algorithm>

namespace rcon {

char readableQuakeChar(unsigned char byte) {
    const unsigned char low = byte & 0x7F;
    // The glyphs 0x12 to 0x1B are a second set of digits: byte 0x92 loses its high bit, becomes
    // 0x12 and reads as '0'.
    if (low >= 0x12 && low <= 0x1B) return static_cast<char>('0' + (low - 0x12));
    switch (low) {
        case 0x09:
        case 0x0A:
        case 0x0D:
            return static_cast<char>(low);
        case 0x05:
        case 0x0E:
        case 0x0F:
        case 0x1C:
            return '.';
        case 0x10:
            return '[';
        case 0x11:
            return ']';
        case 0x1D:
            return '(';
        case 0x1E:
            return '=';
        case 0x1F:
            return ')';
        case 0x7F:
            return '>';
        default:
            return low < 0x20 ? '#' : static_cast<char>(low);
    }
}

namespace {

bool isHex(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Needs a character that passed isHex; anything else would fall through to the capital-letter
// arithmetic.
unsigned hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return static_cast<unsigned>(ch - '0');
    if (ch >= 'a' && ch <= 'f') return static_cast<unsigned>(ch - 'a' + 10);
    return static_cast<unsigned>(ch - 'A' + 10);
}

// A colour of ^&FB: a hex digit in capitals, or '-' for the default.
bool isExtendedColour(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || ch == '-';
}

// The character a code point names, in the 8-bit text everything here is.
char latin1Of(unsigned codePoint) {
    return codePoint <= 0xFF ? static_cast<char>(codePoint) : '?';
}

// How many bytes of markup start at `at` (a '^'), and the character it shows, if any; 0
// when it is none.
std::size_t markupAt(std::string_view bytes, std::size_t at, int& shown) {
    const auto rest = bytes.substr(at);
    if (rest.size() < 2) return 0;
    const char code = rest[1];
    if ((code >= '0' && code <= '9') ||
        std::string_view("bdmahsr").find(code) != std::string_view::npos)
        return 2;
    switch (code) {
        case '&':
            return rest.size() >= 4 && isExtendedColour(rest[2]) && isExtendedColour(rest[3]) ? 4
                                                                                              : 0;
        case 'x':
            // Without three hex digits only "^x" is dropped and what follows stays as text, unlike
            // a malformed ^& or ^U, whose '^' is shown.
            return rest.size() >= 5 && isHex(rest[2]) && isHex(rest[3]) && isHex(rest[4]) ? 5 : 2;
        case '^':
            shown = '^';
            return 2;
        case 'U': {
            if (rest.size() < 6) return 0;
            unsigned value = 0;
            for (std::size_t i = 2; i < 6; ++i) {
                if (!isHex(rest[i])) return 0;
                value = value << 4 | hexValue(rest[i]);
            }
            // The cast through unsigned char keeps bytes from 0x80 up non-negative where char is
            // signed; the caller reads a negative value as nothing to show.
            shown = static_cast<unsigned char>(latin1Of(value));
            return 6;
        }
        case '{': {
            std::size_t end = 2;
            unsigned value = 0;
            while (end < rest.size() && isHex(rest[end])) {
                // Once past 0x10FFFF the value stops growing, so a long run of digits cannot
                // overflow and wrap back into Latin-1; the digits are still consumed.
                value = value > 0x10FFFF ? value : value << 4 | hexValue(rest[end]);
                ++end;
            }
            // The closing brace is optional: "^{41}" takes five bytes and "^{41" four, both
            // showing 'A'.
            if (end < rest.size() && rest[end] == '}') ++end;
            shown = static_cast<unsigned char>(latin1Of(value));
            return end;
        }
        default:
            return 0;
    }
}

}  // namespace

std::string withoutFteMarkup(std::string_view bytes) {
    if (bytes.find('^') == std::string_view::npos) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size());
    // Where the open link's '[' stands in the text: FTE shows it only if the link never ends.
    constexpr auto kNoLink = std::string::npos;
    std::size_t link = kNoLink;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes[at] != '^') {
            text += bytes[at++];
            continue;
        }
        const char code = at + 1 < bytes.size() ? bytes[at + 1] : '\0';
        // Links don't nest: a second "^[" inside an open one reaches markupAt, which returns 0, so
        // it stays as literal text.
        if (code == '[' && link == kNoLink) {
            link = text.size();
            text += '[';
            at += 2;
            continue;
        }
        if (code == ']') {
            if (link != kNoLink) {
                // The text up to its first backslash shows; the '[' and the rest don't.
                auto shownText = text.substr(link + 1);
                // Without a backslash find gives npos, and min then keeps the whole text.
                // "^[Bob\player\1^]" leaves "Bob".
                shownText.resize(std::min(shownText.find('\\'), shownText.size()));
                text.resize(link);
                text += shownText;
                link = kNoLink;
            } else {
                text += ']';
            }
            at += 2;
            continue;
        }
        int shown = -1;
        if (const auto length = markupAt(bytes, at, shown); length > 0) {
            if (shown >= 0) text += static_cast<char>(shown);
            at += length;
            continue;
        }
        text += bytes[at++];
    }
    return text;
}

std::string readableQuakeText(std::string_view bytes) {
    std::string text = withoutFteMarkup(bytes);
    // Markup must go first: 0xDE maps to '^' here and would otherwise be read as markup. Decoded
    // characters pass through the table too, so ^U00E9 ends as 'i'.
    for (auto& ch : text) ch = readableQuakeChar(static_cast<unsigned char>(ch));
    return text;
}

}  // namespace rcon
