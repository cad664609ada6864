// --json: one JSON object a line for each command a server was sent, for programs to read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rcon/exchange.hpp"

namespace cli {

using std::chrono::milliseconds;

enum class CommandStatus {
    Answered,
    NoReply,
    BadPassword,
    Failed,  // not sent; the kind says why
    // Lines that came after their command's object was written: no command, no time.
    Late,
    // FTE's server said it blocks this address: the command did not run.
    Blocked,
};

// How one command ended at one server, and what the server printed in its turn.
struct CommandRecord {
    std::string server;  // the target's label
    std::string command;
    CommandStatus status = CommandStatus::Answered;
    std::optional<rcon::FailureKind> kind;
    std::string message;  // what the text output says on standard error
    std::vector<std::string> lines;
    milliseconds taken{0};
};

// Each byte as the code point of the same number, in UTF-8: every byte string is valid
// text, and a reader gets the bytes back from the code points.
std::string latin1ToUtf8(std::string_view bytes);

// The names the objects use: "answered", "no-reply"; "port-text", "run-silent".
std::string_view statusName(CommandStatus status);
std::string_view failureKindName(rcon::FailureKind kind);

// The record as one line of JSON, ended by LF; a command naming rcon_password is written
// masked (rcon::maskPassword). Readable turns the reply lines into Quake's readable text
// first; asciiOnly writes every character past ASCII as \uXXXX, so that on a terminal no C1
// control of a reply can act.
std::string jsonLine(const CommandRecord& record, bool readable, bool asciiOnly);

}  // namespace cli
