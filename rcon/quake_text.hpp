#pragma once

#include <string>
#include <string_view>

namespace rcon {

// Quake's character set as readable ASCII, the way servers print player names:
// a byte with the high bit set reads as its low half (coloured text), then the
// glyphs below 0x20 and 0x7F become the ASCII they look like. Line feed, carriage
// return and tab stay; any other control glyph becomes '#'.
char readableQuakeChar(unsigned char byte);

// The bytes FTE's markup leaves to be seen, as FTE's console draws them: colour and style
// codes (^0-^9, ^&FB, ^xRGB, ^b ^d ^m ^a ^h ^s ^r) dropped, a link ^[text\key\value^] shown
// as its text, ^^ as ^, ^Uxxxx and ^{x...} as the character they name (? past Latin-1).
// Any other ^ is itself. The other bytes stay as they are.
std::string withoutFteMarkup(std::string_view bytes);

// A line as a person reads it: FTE's markup taken out, then each byte through Quake's table.
std::string readableQuakeText(std::string_view bytes);

}  // namespace rcon
