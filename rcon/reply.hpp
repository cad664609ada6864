#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace rcon {

// More lines than this from one datagram end its handling with "Parse Overflow" (the
// window's limit; a terminal takes them all).
inline constexpr std::size_t kMaxReplyLines = 1000;

// Lines view the datagram they were split from.
struct ReplyLines {
    std::vector<std::string_view> lines;
    bool overflow = false;
};

// The printed text of a reply (from offset 5 to the first 0x00 or the end),
// less one closing line feed, split at every line feed; at most `maxLines`.
ReplyLines replyToLines(std::string_view datagram, std::size_t maxLines = kMaxReplyLines);

// The server's answer to a wrong rcon password.
bool isBadPasswordReply(std::string_view datagram);

}  // namespace rcon
