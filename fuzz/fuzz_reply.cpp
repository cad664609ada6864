// Reply datagrams come off the network from any host that answers, and the
// request is built from whatever the user typed: both sides see raw bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rcon/reply.hpp"
#include "rcon/request.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void checkReply(std::string_view datagram) {
    const auto reply = rcon::replyToLines(datagram);
    check(reply.lines.size() <= rcon::kMaxReplyLines);
    check(!reply.overflow || reply.lines.size() == rcon::kMaxReplyLines);

    // Lines are views: they must point into the datagram, not at a copy that may die.
    const std::less_equal<const char*> notAfter;
    const char* const begin = datagram.data();
    const char* const end = datagram.data() + datagram.size();
    std::string joined;
    for (std::size_t i = 0; i < reply.lines.size(); ++i) {
        const auto line = reply.lines[i];
        check(notAfter(begin, line.data()) && notAfter(line.data() + line.size(), end));
        check(line.find('\n') == std::string_view::npos);
        check(line.find('\0') == std::string_view::npos);
        if (i > 0) joined += '\n';
        joined.append(line);
    }

    // Without overflow the lines are the whole printed text, less one closing line feed.
    if (!reply.overflow) {
        std::string_view text = datagram.size() > 5 ? datagram.substr(5) : std::string_view{};
        text = text.substr(0, text.find('\0'));
        if (text.ends_with('\n')) text.remove_suffix(1);
        check(joined == text);
        check(!reply.lines.empty() || datagram.size() <= 5 || datagram[5] == '\0');
    }

    (void)rcon::isBadPasswordReply(datagram);
}

void checkRequest(std::string_view input) {
    const auto password = input.substr(0, input.size() / 2);
    const auto command = input.substr(input.size() / 2);
    const std::string_view head = "\xFF\xFF\xFF\xFFrcon ";
    const bool fits = head.size() + password.size() + 1 + command.size() <= rcon::kMaxRequestText;
    try {
        const auto request = rcon::buildRequest(password, command);
        check(fits);
        check(request.size() == rcon::kRequestSize);
        const std::string text =
            std::string(head) + std::string(password) + " " + std::string(command);
        check(request.compare(0, text.size(), text) == 0);
        check(request.find_first_not_of('\0', text.size()) == std::string::npos);
    } catch (const rcon::RequestTooLong&) {
        check(!fits);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkReply(input);
    checkRequest(input);
    return 0;
}
