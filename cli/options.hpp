// The command line of telvo-rcon: what to send, where, and how to show it.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

using std::chrono::milliseconds;

inline constexpr std::string_view kProgram = "telvo-rcon";

// Exit statuses.
inline constexpr int kAllAnswered = 0;
inline constexpr int kBadPassword = 1;
inline constexpr int kUsageOrEntry = 2;
inline constexpr int kNoReply = 3;
inline constexpr int kFileUnreadable = 4;
// What the servers printed could not all be written to standard output.
inline constexpr int kOutputFailed = 5;
// FTE's server blocks this address (for a day): nothing more was sent to it.
inline constexpr int kBlocked = 6;

// "-" as a file: standard input.
inline constexpr std::string_view kStandardInput = "-";

// A command line that can't be run; the message says why, for one line on stderr.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Charset { Auto, Readable, Raw };

// Commands given on the command line (-c and the COMMAND words).
struct CommandList {
    std::vector<std::string> commands;
    auto operator<=>(const CommandList&) const = default;
};
// A file sent line by line (-f).
struct CommandFile {
    std::string path;
    auto operator<=>(const CommandFile&) const = default;
};
using CommandSource = std::variant<CommandList, CommandFile>;

inline constexpr milliseconds kDefaultQuiet{100};
inline constexpr milliseconds kDefaultTimeout{2000};
inline constexpr milliseconds kMostMilliseconds{3'600'000};

struct Options {
    bool help = false;
    bool version = false;
    bool all = false;
    bool plain = false;
    // One JSON object a line per command and server, in place of the reply lines.
    bool json = false;
    // Who is on each server, in place of commands.
    bool players = false;
    Charset charset = Charset::Auto;
    milliseconds quiet = kDefaultQuiet;
    milliseconds timeout = kDefaultTimeout;
    std::optional<std::string> passwordFile;
    std::optional<std::string> serversFile;
    // As given: host:port or password@host:port.
    std::vector<std::string> servers;
    // In the order given; none means standard input.
    std::vector<CommandSource> sources;
    // HOST:PORT whose password is to be stored in, or removed from, the desktop keyring;
    // nothing is sent then.
    std::optional<std::string> rememberPassword;
    std::optional<std::string> forgetPassword;
};

// The arguments after the program name. Options come before the command's words: the
// first argument after the servers that is not an option starts the command, and the
// rest, "-" or not, are its words. Throws UsageError.
Options parseArguments(const std::vector<std::string>& args);

// Whether a second positional argument is another server rather than the command:
// host:port or password@host:port with a usable port.
bool looksLikeServer(std::string_view argument);

std::string usageText();
std::string versionText();

}  // namespace cli
