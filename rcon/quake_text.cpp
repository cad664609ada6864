/*
 * Maps Quake's character bytes to readable ASCII one for one, so a text keeps its length and
 * positions.
 */
#include "rcon/quake_text.hpp"

namespace rcon {

char readableQuakeChar(unsigned char byte) {
    // Dropping the high bit first lets one table serve both halves: 0xC1 reads as 0x41, 'A'.
    const unsigned char low = byte & 0x7F;
    // These ten glyphs are digits: 0x12 gives '0' and 0x1B gives '9'.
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
            // A zero byte becomes '#' as well, so it does not end the text.
            return low < 0x20 ? '#' : static_cast<char>(low);
    }
}

std::string readableQuakeText(std::string_view bytes) {
    std::string text(bytes.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text[i] = readableQuakeChar(static_cast<unsigned char>(bytes[i]));
    return text;
}

}  // namespace rcon
