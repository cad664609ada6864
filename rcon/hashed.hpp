#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rcon {

// The server keeps this many words of a command (80 with "rcon" and the digest).
inline constexpr std::size_t kMaxCommandTokens = 78;
// Longer words are cut by the server's tokenizer.
inline constexpr std::size_t kMaxTokenBytes = 1023;
// The server reads no more of a request text than this.
inline constexpr std::size_t kMaxHashedRequestText = 2047;

// A command whose words the server would not all keep; it is refused, never cut.
class TooManyTokens : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The words of a command line as the server's tokenizer sees them: 0xFF bytes
// dropped, read up to 0x00 or LF; blank, tab and CR separate; "//" at a word's
// start ends the line; a word starting with '"' runs to the next '"'.
std::vector<std::string> serverTokens(std::string_view line);

// A word of serverTokens, and where it begins in the line (at its opening quote).
struct ServerWord {
    std::string text;
    std::size_t at = 0;
};
std::vector<ServerWord> serverWords(std::string_view line);

// The words the server runs: it joins the words of the request with blanks and reads that
// line again, so a quoted word's blanks split it there and its quotes are gone. A "$name"
// stays as written; the server would put the value of a variable so named in its place.
std::vector<std::string> executedTokens(std::string_view line);

// How many words of the command the server's tokenizer sees.
std::size_t serverTokenCount(std::string_view command);

// Throws TooManyTokens when the server would drop words of the command.
void checkTokenCount(std::string_view command);

// The Unix time as 8 little-endian bytes, each as two upper-case hex digits.
std::string timeStamp(std::int64_t unixSeconds);

// SHA-1, upper-case hex, of "rcon " password stamp " " and every word of the command plus " ".
std::string rconDigest(std::string_view password, std::string_view stamp, std::string_view command);

// 0xFF x4 "rcon " digest stamp " " command 0x00, padded to 256 bytes when it fits.
std::string buildHashedRequest(std::string_view password, std::string_view command,
                               std::int64_t unixSeconds);

// buildHashedRequest, keeping the request it built last: one command with one password in one
// second is one request, and a fleet sends it to every server. Shared by the machines of one
// session, which it outlives.
class LastHashedRequest {
  public:
    const std::string& build(std::string_view password, std::string_view command,
                             std::int64_t unixSeconds);

  private:
    std::string password_;
    std::string command_;
    std::int64_t unixSeconds_ = 0;
    std::string bytes_;
};

// A hashed request split back into its parts, for servers that check one.
struct HashedRequest {
    std::string digest;
    std::string stamp;
    std::string command;
};
// From the text after the marker, "rcon DIGESTSTAMP command"; nothing when the
// second word is not 40 + 16 upper-case hex digits.
std::optional<HashedRequest> parseHashedRequest(std::string_view text);

// The time a stamp carries; nothing when it is not 16 upper-case hex digits.
std::optional<std::int64_t> stampTime(std::string_view stamp);

}  // namespace rcon
