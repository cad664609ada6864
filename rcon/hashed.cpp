/*
 * Builds and takes apart rcon requests that carry a SHA-1 digest in place of the password. The
 * digest covers the words the server would read, so counting, listing and hashing words all go
 * through forEachServerToken, which splits a line by the server's rules. buildHashedRequest makes
 * the stamp first, hashes password, stamp and words together, then sends the command as written.
 * LastHashedRequest keeps one finished request for repeated use, and parseHashedRequest with
 * stampTime goes the other way.
 */
#include "rcon/hashed.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "rcon/request.hpp"

namespace rcon {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
// SHA-1 gives 20 bytes and a stamp holds 8, each byte written as two digits.
constexpr std::size_t kDigestChars = 40;
constexpr std::size_t kStampChars = 16;

// LF is not needed here: serverLine has already cut the line at the first one.
bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Lowercase digits fail. Empty text passes, so callers check the length first.
bool isUpperHex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return kHexDigits.find(c) != kHexDigits.npos; });
}

std::string upperHex(const unsigned char* bytes, std::size_t count) {
    std::string hex;
    hex.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        hex += kHexDigits[bytes[i] >> 4];
        hex += kHexDigits[bytes[i] & 0x0F];
    }
    return hex;
}

// What the server reads of a line: nothing from the first 0x00 or LF on, and no
// 0xFF bytes (copied only when there are some to drop).
std::string_view serverLine(std::string_view line, std::string& scratch) {
    // find returns npos, the largest value, for a byte that is absent, so min picks whichever
    // comes first, or the whole line.
    line = line.substr(0, std::min(line.find('\0'), line.find('\n')));
    if (line.find('\xFF') == std::string_view::npos) return line;
    scratch.clear();
    std::ranges::copy_if(line, std::back_inserter(scratch), [](char c) { return c != '\xFF'; });
    return scratch;
}

// Where byte `at` of what serverLine kept is in the line, its 0xFF bytes counted.
std::size_t lineOffset(std::string_view line, std::size_t at) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\xFF') continue;
        // Counts down the kept bytes: with two 0xFF bytes before "ab", at = 1 passes over "a" and
        // returns 3, the place of "b".
        if (at-- == 0) return i;
    }
    return line.size();
}

// Calls visit with each word the server's tokenizer takes from the line, and where the
// word begins in the line.
template <typename Visit>
void forEachServerToken(std::string_view line, Visit visit) {
    std::string scratch;
    const auto text = serverLine(line, scratch);
    // The view points elsewhere only when 0xFF bytes were dropped into scratch; only then do
    // offsets need mapping back to the line.
    const bool copied = text.data() != line.data();
    std::size_t at = 0;
    for (;;) {
        while (at < text.size() && isSeparator(text[at])) ++at;
        // A comment is looked for only where a word would begin, so a//b stays one word.
        if (at == text.size() || text.substr(at, 2) == "//") return;
        const auto start = copied ? lineOffset(line, at) : at;
        std::size_t end = 0;
        std::string_view token;
        // The quotes are not part of the word, which may be empty or hold blanks. An unclosed
        // quote takes the rest of the text, and "a b"c gives two words, since the next one starts
        // right after the closing quote.
        if (text[at] == '"') {
            const auto close = text.find('"', at + 1);
            const auto tokenEnd = close == std::string_view::npos ? text.size() : close;
            token = text.substr(at + 1, tokenEnd - at - 1);
            end = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            // A quote inside an unquoted word is an ordinary byte and does not end it.
            end = at;
            while (end < text.size() && !isSeparator(text[end])) ++end;
            token = text.substr(at, end - at);
        }
        // Only the visited word is cut to the limit; the scan goes on after the whole word, so the
        // excess never turns into another word. The view may point into scratch, so a visitor must
        // copy what it keeps.
        visit(token.substr(0, kMaxTokenBytes), start);
        at = end;
    }
}

const EVP_MD* sha1() {
    // Fetched once: looking the algorithm up costs more than hashing a request.
    static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    // The failed fetch is kept too: every later call throws as well.
    if (algorithm == nullptr) throw std::runtime_error("SHA-1 is not available");
    return algorithm;
}

std::string sha1UpperHex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available");
    return upperHex(digest.data(), size);
}

}  // namespace

std::vector<std::string> serverTokens(std::string_view line) {
    std::vector<std::string> tokens;
    forEachServerToken(line,
                       [&](std::string_view token, std::size_t) { tokens.emplace_back(token); });
    return tokens;
}

std::vector<ServerWord> serverWords(std::string_view line) {
    std::vector<ServerWord> words;
    forEachServerToken(line, [&](std::string_view token, std::size_t at) {
        words.push_back({std::string(token), at});
    });
    return words;
}

// Splits twice, because joining the words with blanks loses their quotes. From say "a b" the first
// pass takes two words and the second three: say, a, b. A quoted "//x" becomes a comment on the
// second pass and ends the list there.
std::vector<std::string> executedTokens(std::string_view line) {
    std::string run;
    run.reserve(line.size() + 1);
    forEachServerToken(line,
                       [&](std::string_view token, std::size_t) { run.append(token).append(" "); });
    return serverTokens(run);
}

std::size_t serverTokenCount(std::string_view command) {
    std::size_t count = 0;
    forEachServerToken(command, [&](std::string_view, std::size_t) { ++count; });
    return count;
}

void checkTokenCount(std::string_view command) {
    const auto count = serverTokenCount(command);
    // A command with exactly the limit passes.
    if (count > kMaxCommandTokens)
        throw TooManyTokens("Command has too many words: the server keeps at most " +
                            std::to_string(kMaxCommandTokens) + ", this one has " +
                            std::to_string(count));
}

// Writes the least significant byte first, each byte with its high digit first: 258 (0x102)
// becomes 0201000000000000.
std::string timeStamp(std::int64_t unixSeconds) {
    std::array<unsigned char, 8> bytes{};
    auto value = static_cast<std::uint64_t>(unixSeconds);
    for (auto& byte : bytes) {
        byte = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    return upperHex(bytes.data(), bytes.size());
}

std::optional<std::int64_t> stampTime(std::string_view stamp) {
    if (stamp.size() != kStampChars || !isUpperHex(stamp)) return std::nullopt;
    std::uint64_t value = 0;
    // The last pair is the most significant byte, so reading pairs from the end rebuilds the
    // value: 0201000000000000 gives 258 again.
    for (std::size_t i = kStampChars; i > 0; i -= 2) {
        const auto high = kHexDigits.find(stamp[i - 2]);
        const auto low = kHexDigits.find(stamp[i - 1]);
        value = (value << 8) | (high << 4) | low;
    }
    return static_cast<std::int64_t>(value);
}

std::string rconDigest(std::string_view password, std::string_view stamp,
                       std::string_view command) {
    // Room for all of it at once: a fleet hashes a request for every server. Each word
    // takes at most its own bytes and one blank.
    std::string hashed;
    // The 6 is "rcon " and the blank after the stamp. A one-letter word grows to two bytes with
    // its blank, hence twice the command's size.
    hashed.reserve(6 + password.size() + stamp.size() + 2 * command.size() + 1);
    // Password and stamp stand together with no blank between. With password pw, stamp S and
    // command say "hi", the hashed text is rcon pwS say hi, ending in a blank.
    hashed.append("rcon ").append(password).append(stamp).append(" ");
    forEachServerToken(
        command, [&](std::string_view token, std::size_t) { hashed.append(token).append(" "); });
    return sha1UpperHex(hashed);
}

std::string buildHashedRequest(std::string_view password, std::string_view command,
                               std::int64_t unixSeconds) {
    const auto stamp = timeStamp(unixSeconds);
    std::string request;
    request.reserve(std::max(kRequestSize, 10 + kDigestChars + stamp.size() + 2 + command.size()));
    request.append("\xFF\xFF\xFF\xFFrcon ")
        .append(rconDigest(password, stamp, command))
        .append(stamp)
        .append(" ")
        .append(command);
    // The size includes the four 0xFF bytes but not yet the closing 0x00; 66 bytes come before the
    // command.
    if (request.size() > kMaxHashedRequestText)
        throw RequestTooLong("Command too long: the server reads at most " +
                             std::to_string(kMaxHashedRequestText) + " bytes, this one needs " +
                             std::to_string(request.size()));
    // Short requests keep the plain form's fixed size; longer ones end at their 0x00.
    request.resize(std::max(request.size() + 1, kRequestSize), '\0');
    return request;
}

// The reference is to the kept request, so a later call with other arguments changes what it
// refers to. The time is part of the match: the same command in another second is hashed anew.
const std::string& LastHashedRequest::build(std::string_view password, std::string_view command,
                                            std::int64_t unixSeconds) {
    if (!bytes_.empty() && unixSeconds == unixSeconds_ && password == password_ &&
        command == command_)
        return bytes_;
    // Built before anything is kept: a request too long keeps the last one as it was.
    auto bytes = buildHashedRequest(password, command, unixSeconds);
    password_ = password;
    command_ = command;
    unixSeconds_ = unixSeconds;
    bytes_ = std::move(bytes);
    return bytes_;
}

std::optional<HashedRequest> parseHashedRequest(std::string_view text) {
    constexpr std::string_view kWord = "rcon ";
    if (!text.starts_with(kWord)) return std::nullopt;
    text.remove_prefix(kWord.size());
    // Without a blank, find gives npos and the whole rest is the second word.
    const auto secondWord = text.substr(0, text.find(' '));
    if (secondWord.size() != kDigestChars + kStampChars || !isUpperHex(secondWord))
        return std::nullopt;
    HashedRequest parsed;
    parsed.digest = secondWord.substr(0, kDigestChars);
    parsed.stamp = secondWord.substr(kDigestChars);
    // Removes just the one blank after the stamp; further blanks stay part of the command.
    if (text.size() > secondWord.size()) parsed.command = text.substr(secondWord.size() + 1);
    return parsed;
}

}  // namespace rcon
