#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rcon {

// Every request datagram is this long, whatever the command.
inline constexpr std::size_t kRequestSize = 256;
// The request text plus its terminating 0x00 must fit the request.
inline constexpr std::size_t kMaxRequestText = kRequestSize - 1;

// A command whose request would not fit; it is refused, never cut.
class RequestTooLong : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The bytes of the request's text, its terminating 0x00 not counted.
std::size_t requestTextSize(std::string_view password, std::string_view command);

// Throws RequestTooLong when the request would not fit kRequestSize bytes.
void checkRequestFits(std::string_view password, std::string_view command);

// 0xFF 0xFF 0xFF 0xFF "rcon " password " " command, then 0x00 up to kRequestSize bytes.
std::string buildRequest(std::string_view password, std::string_view command);

}  // namespace rcon
