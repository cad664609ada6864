/*
 * Turns the record of one command into a line of JSON. jsonLine() builds the object, takes the
 * fixed words from statusName() and failureKindName(), and passes the text that came from outside
 * through latin1ToUtf8(), because such bytes need not be valid UTF-8. Nothing is kept between
 * calls.
 */
#include "cli/json.hpp"

#include <nlohmann/json.hpp>

#include "rcon/password.hpp"
#include "rcon/quake_text.hpp"

namespace cli {

std::string latin1ToUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char ch : bytes) {
        // Where char is signed, 0xE9 is negative and would pass for ASCII without this cast. As
        // 233 it takes two bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            text.push_back(ch);
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

std::string_view statusName(CommandStatus status) {
    switch (status) {
        case CommandStatus::Answered:
            return "answered";
        case CommandStatus::NoReply:
            return "no-reply";
        case CommandStatus::BadPassword:
            return "bad-password";
        case CommandStatus::Failed:
            return "failed";
        case CommandStatus::Late:
            return "late";
        case CommandStatus::Blocked:
            return "blocked";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // of a missing case.
    return "failed";
}

std::string_view failureKindName(rcon::FailureKind kind) {
    using rcon::FailureKind;
    switch (kind) {
        case FailureKind::PortText:
            return "port-text";
        case FailureKind::PortRange:
            return "port-range";
        case FailureKind::RequestTooLong:
            return "request-too-long";
        case FailureKind::TooManyWords:
            return "too-many-words";
        case FailureKind::AddressNotFound:
            return "address-not-found";
        case FailureKind::NullAddress:
            return "null-address";
        case FailureKind::FileUnreadable:
            return "file-unreadable";
        case FailureKind::NotRegularFile:
            return "not-regular-file";
        case FailureKind::LineTooLong:
            return "line-too-long";
        case FailureKind::EntryUnusable:
            return "entry-unusable";
        case FailureKind::RunSilent:
            return "run-silent";
        case FailureKind::ServerBlocked:
            return "server-blocked";
    }
    return "unknown";
}

std::string jsonLine(const CommandRecord& record, bool readable, bool asciiOnly) {
    // Keys in the order written here, for people who read the lines too.
    nlohmann::ordered_json object;
    object["server"] = latin1ToUtf8(record.server);
    const bool late = record.status == CommandStatus::Late;
    // What is written may be kept and passed on: a new password stays out of it.
    if (!late) object["command"] = latin1ToUtf8(rcon::maskPassword(record.command));
    object["status"] = statusName(record.status);
    if (record.kind) object["kind"] = failureKindName(*record.kind);
    if (!record.message.empty()) object["message"] = latin1ToUtf8(record.message);
    // The key is there even without lines, as []. An ordered_json object may move its values when
    // a key is added, so this reference must not be used after "ms" is set.
    auto& lines = object["lines"] = nlohmann::ordered_json::array();
    for (const auto& line : record.lines)
        lines.push_back(latin1ToUtf8(readable ? rcon::readableQuakeText(line) : line));
    if (!late) object["ms"] = record.taken.count();
    // An indent of -1 keeps the object on one line, and dump() escapes any LF inside a string, so
    // the LF added here is the only one. dump() throws on invalid UTF-8.
    return object.dump(-1, ' ', asciiOnly) + "\n";
}

}  // namespace cli
