// Where each server's password comes from, and the servers file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/options.hpp"
#include "rcon/address.hpp"

namespace cli {

// A server entry or password that can't be used (exit status 2). The message never
// holds a password.
class EntryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file that could not be read (exit status 4); the message names it and the cause.
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A servers or password file that someone but the user or root may have written (exit
// status 2), as ssh refuses its config: such a file can't be trusted with where the
// commands go and which password they carry. The message names the file and why.
class UntrustedFile : public EntryError {
  public:
    using EntryError::EntryError;
};

// What the program takes from its environment, so that tests can give their own.
struct Environment {
    std::optional<std::string> password;    // TELVO_RCON_PASSWORD
    std::optional<std::string> home;        // HOME
    std::optional<std::string> configHome;  // XDG_CONFIG_HOME
    std::optional<std::string> stateHome;   // XDG_STATE_HOME
    static Environment ofProcess();
};

// NAME in $XDG_STATE_HOME/telvo, else in ~/.local/state/telvo; nothing without a home.
std::optional<std::string> stateFilePath(const Environment& environment, std::string_view name);
// The folder of a state file, made for its owner alone (0700) when it is not there.
void makeStateFolder(const std::string& path);

// A SERVER argument or a servers-file line, split by the entry rules.
struct ServerText {
    std::optional<std::string> password;
    std::string host;
    std::string portText;
    // host:port as written, for prefixes and messages.
    std::string label() const { return host + ":" + portText; }
};

// QuakeWorld's own port, for a SERVER argument that names none.
inline constexpr std::string_view kDefaultPort = "27500";
std::string withDefaultPort(std::string_view server);

// `text` as host:port or password@host:port with a usable port; else throws EntryError,
// its message led by `where` (empty, or "FILE line N: ").
ServerText parseServerText(std::string_view text, std::string_view where);

// One server to talk to.
struct Target {
    Target(std::string entry, std::optional<rcon::Address> address = {})
        : entry(std::move(entry)), address(address) {}

    std::string entry;  // password@host:port, as the exchange takes it
    // Where it is, when its host is written as an address: no lookup can change that.
    std::optional<rcon::Address> address;
    auto operator<=>(const Target&) const = default;
};

// The host:port of a password@host:port entry, for prefixes and messages: the password ends
// at the last "@", and a password change keeps what follows it.
inline std::string_view labelOf(std::string_view entry) {
    return entry.substr(entry.rfind('@') + 1);
}

// For tables of servers by address: a fleet looks one up for every entry and datagram.
struct AddressHash {
    // noexcept: the tables then keep no copy of each hash.
    std::size_t operator()(rcon::Address address) const noexcept {
        return std::hash<std::uint64_t>{}(std::uint64_t{address.ip} << 16 | address.port);
    }
};

// The servers files to look at, in order: --servers FILE alone, else the window's
// (files::serversFileCandidates).
std::vector<std::string> serversFileCandidates(const std::optional<std::string>& given,
                                               const Environment& environment);

struct NumberedLine {
    std::size_t number = 0;
    std::string text;
    auto operator<=>(const NumberedLine&) const = default;
};

// Why a file of passwords that `owner` owns with `mode` is refused when `user` runs the
// program: another owner than the user or root, or its group or others may write it.
std::optional<std::string> refusalReason(uid_t owner, mode_t mode, uid_t user);

// Why a password file with `mode` is worth a warning: its group or others may read it.
std::optional<std::string> readersWarning(mode_t mode);

// Says something on standard error while the files are read.
using Warning = std::function<void(const std::string& text)>;

// The lines of a servers file that hold more than blanks. Throws FileError or
// UntrustedFile.
std::deque<NumberedLine> readServersFile(const std::string& path);

// The first line of a password file, after a warning when others may read it. Throws
// FileError or UntrustedFile.
std::string readPasswordFile(const std::string& path, const Warning& warn);

// The first line of the descriptor, and not a byte more. Throws FileError.
std::string readPasswordLine(int fd);

// Asks on the terminal, without echo, for the password of `label`; nothing when there is
// no terminal to ask on.
using PasswordPrompt = std::function<std::optional<std::string>(const std::string& label)>;
std::optional<std::string> promptOnTerminal(const std::string& label);

// The password the desktop keyring holds for `label` (host:port), if any. Throws
// keyring::Unavailable.
using KeyringLookup = std::function<std::optional<std::string>(const std::string& label)>;

// Turns SERVER arguments, or the servers file with --all, into targets; a server without
// a password gets one from, in this order: --password-file, TELVO_RCON_PASSWORD, the first
// entry of the servers file with the same host and port, the keyring, the prompt. A keyring
// that can't be used is told to `warn` once and asked no more. Files are read only
// when needed, and refused when someone else may have written them; `warn` hears of a
// password file others may read. Throws EntryError (UntrustedFile) or FileError.
class TargetBuilder {
  public:
    TargetBuilder(const Options& options, Environment environment, PasswordPrompt prompt,
                  Warning warn = nullptr, KeyringLookup keyring = nullptr);
    std::vector<Target> build();

  private:
    Target target(const ServerText& server, const std::string& where,
                  std::optional<rcon::Address> address);
    std::optional<std::string> passwordFromServersFile(const ServerText& server);
    std::optional<std::string> passwordFromKeyring(const std::string& label);
    const std::deque<NumberedLine>& serversFileLines(bool required);
    std::optional<std::string> serversFilePath(bool required);

    Options options_;
    Environment environment_;
    PasswordPrompt prompt_;
    Warning warn_;
    KeyringLookup keyring_;
    bool keyringDown_ = false;
    std::optional<std::string> filePassword_;
    bool serversFileRead_ = false;
    std::optional<std::string> serversPath_;
    std::deque<NumberedLine> serversLines_;
};

}  // namespace cli
