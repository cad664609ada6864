/*
 * Cuts a reply datagram into lines without copying text, so the datagram must outlive the views.
 */
#include "rcon/reply.hpp"

namespace rcon {
namespace {

// Marker 0xFF 0xFF 0xFF 0xFF and the kind byte come before the printed text.
constexpr std::size_t kTextOffset = 5;

std::string_view printedText(std::string_view datagram) {
    if (datagram.size() <= kTextOffset) return {};
    auto text = datagram.substr(kTextOffset);
    return text.substr(0, text.find('\0'));
}

}  // namespace

ReplyLines replyToLines(std::string_view datagram, std::size_t maxLines) {
    ReplyLines reply;
    auto text = printedText(datagram);
    if (text.empty()) return reply;
    // Just one feed goes: "a\n\n" still gives "a" and an empty line.
    if (text.ends_with('\n')) text.remove_suffix(1);

    for (;;) {
        // Tested before a line is added, so exactly maxLines lines are no overflow. With a limit
        // of 2, "a\nb\nc" keeps "a" and "b" and sets the flag.
        if (reply.lines.size() == maxLines) {
            reply.overflow = true;
            break;
        }
        const auto feed = text.find('\n');
        reply.lines.push_back(text.substr(0, feed));
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return reply;
}

bool isBadPasswordReply(std::string_view datagram) {
    return datagram.starts_with("\xFF\xFF\xFF\xFFnBad rcon_password.");
}

}  // namespace rcon
