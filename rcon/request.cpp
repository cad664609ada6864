/*
 * Builds the plain request, with the password as readable text, after checking that it fits.
 */
#include "rcon/request.hpp"

namespace rcon {

namespace {

constexpr std::string_view kHead = "\xFF\xFF\xFF\xFFrcon ";

}  // namespace

std::size_t requestTextSize(std::string_view password, std::string_view command) {
    // The 1 is the blank between password and command: a password of 6 bytes and "status" need 9 +
    // 6 + 1 + 6 = 22.
    return kHead.size() + password.size() + 1 + command.size();
}

void checkRequestFits(std::string_view password, std::string_view command) {
    const auto textSize = requestTextSize(password, command);
    if (textSize > kMaxRequestText)
        throw RequestTooLong("Command too long: an rcon request holds at most " +
                             std::to_string(kMaxRequestText) + " bytes, this one needs " +
                             std::to_string(textSize));
}

std::string buildRequest(std::string_view password, std::string_view command) {
    // Must come first, since the resize below would silently cut a text longer than kRequestSize.
    checkRequestFits(password, command);

    std::string request;
    request.reserve(kRequestSize);
    request.append(kHead).append(password).append(" ").append(command);
    // Zero bytes fill the rest, so the size sent does not vary with the command.
    request.resize(kRequestSize, '\0');
    return request;
}

}  // namespace rcon
