#pragma once

#include <string>
#include <string_view>

namespace rcon {

// Quake's character set as readable ASCII, the way servers print player names:
// a byte with the high bit set reads as its low half (coloured text), then the
// glyphs below 0x20 and 0x7F become the ASCII they look like. Line feed, carriage
// return and tab stay; any other control glyph becomes '#'.
char readableQuakeChar(unsigned char byte);

std::string readableQuakeText(std::string_view bytes);

}  // namespace rcon
