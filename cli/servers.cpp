/*
 * Turns server arguments, or the lines of a servers file, into targets that each carry a password.
 * TargetBuilder::build() parses each text, drops repeats through ServersSeen, and hands what is
 * left to target(), which tries the password sources in turn and stops at the first that has one.
 * The builder caches what it reads: the servers file's lines, the password file's first line and
 * the fact that the keyring failed, so many servers share one read. Files are opened through
 * openTrusted(), which checks owner and mode before a byte is used. Bad entries end in EntryError,
 * unreadable files in FileError.
 */
#include "cli/servers.hpp"

#include <bsd/readpassphrase.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "files/servers_file.hpp"
#include "files/textlines.hpp"
#include "keyring/keyring.hpp"
#include "rcon/entry.hpp"
#include "rcon/port.hpp"

namespace cli {
namespace {

// An unset variable gives nothing, while one set to "" gives an empty string; the code that uses
// the value decides whether empty counts.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// An empty line counts as blank too, since the search then finds nothing.
bool onlyBlanks(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// A fleet's list is kept by hand: "# the EU servers".
bool isComment(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '#';
}

// Same server: host names compare without case, ports by their number.
// Hashed: a fleet's file has thousands of entries to tell apart.
struct HostPortHash {
    // The host must be lowered before it gets here: the set compares the pairs exactly, so
    // differing case would make two servers of one.
    std::size_t operator()(const std::pair<std::string, std::uint16_t>& server) const {
        return std::hash<std::string>{}(server.first) * 31 + server.second;
    }
};

// Where the entry is, when its host is written as an address. 0.0.0.0 is no server's: the
// exchange refuses it by name.
std::optional<rcon::Address> writtenAddress(const ServerText& server) {
    // A host that is no numeric address gives nothing here and is then compared by name. The port
    // text was checked by parseServerText(), so converting it again is not expected to throw.
    const auto ip = rcon::numericAddress(server.host);
    if (!ip || *ip == 0) return std::nullopt;
    return rcon::Address{*ip, rcon::portNumber(server.portText)};
}

// One exchange per server: a second entry for it would split its replies. Entries written
// as addresses compare by address (127.0.0.1 and 127.1 are one); names as written, without
// case, until the session looks them up.
class ServersSeen {
  public:
    explicit ServersSeen(std::size_t entries) { addresses_.reserve(entries); }
    // True the first time a server is met. Host.example:27500 followed by host.example:27500 gives
    // true, then false. A name and an address go to separate sets, so they never match each other
    // here.
    bool first(const ServerText& server, const std::optional<rcon::Address>& address) {
        if (address) return addresses_.insert(*address).second;
        return names_.emplace(lowered(server.host), rcon::portNumber(server.portText)).second;
    }

  private:
    std::unordered_set<rcon::Address, AddressHash> addresses_;
    std::unordered_set<std::pair<std::string, std::uint16_t>, HostPortHash> names_;
};

// Compares text, not addresses: a name and the address it stands for are different servers here,
// as are two spellings of one address.
bool sameServer(const ServerText& a, const ServerText& b) {
    return lowered(a.host) == lowered(b.host) &&
           rcon::portNumber(a.portText) == rcon::portNumber(b.portText);
}

// The entry ends the password at its last "@", so any other byte may be in it.
void checkPassword(const std::string& password, const std::string& label) {
    // An empty password may still arrive from the entry itself, the prompt or the keyring; the
    // other sources are checked for it before this.
    if (password.empty()) throw EntryError("the password for " + label + " is empty");
}

std::string octalMode(mode_t mode) {
    std::array<char, 8> text{};
    // The mask drops the file type bits, so 0100664 is shown as 0664. Four octal digits at most
    // are left, which fit the buffer.
    std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
    return text.data();
}

// The owner and mode are those of the descriptor that is read, so nothing can be put in
// the file's place between the check and the reading. With `warn`, readers are warned of.
// Throws InOutError or UntrustedFile.
files::TextLineReader openTrusted(const std::string& path, const Warning& warn) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw files::InOutError(errno);
    std::FILE* stream = ::fdopen(fd, "rb");
    if (!stream) {
        // close() may change errno, so the cause of the failure is kept first.
        const int error = errno;
        ::close(fd);
        throw files::InOutError(error);
    }
    files::TextLineReader reader(stream);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw files::InOutError(errno);
    // UntrustedFile is no InOutError, so it passes the callers' handlers and keeps its own message
    // and exit status.
    if (const auto reason = refusalReason(info.st_uid, info.st_mode, ::getuid()))
        throw UntrustedFile(path + ": refused: " + *reason);
    if (warn)
        if (const auto reason = readersWarning(info.st_mode)) warn(path + ": warning: " + *reason);
    return reader;
}

}  // namespace

std::string withDefaultPort(std::string_view server) {
    // The search for a port starts after the last "@", so a colon in the password is not taken for
    // one: "a:b@host" becomes "a:b@host:27500". "host:" already has its colon and is left for the
    // parser to judge.
    const auto at = server.rfind('@');
    const auto host = at == std::string_view::npos ? 0 : at + 1;
    if (server.find(':', host) != std::string_view::npos) return std::string(server);
    return std::string(server) + ":" + std::string(kDefaultPort);
}

Environment Environment::ofProcess() {
    return {variable("TELVO_RCON_PASSWORD"), variable("HOME"), variable("XDG_CONFIG_HOME"),
            variable("XDG_STATE_HOME")};
}

std::optional<std::string> stateFilePath(const Environment& environment, std::string_view name) {
    // A relative or empty XDG_STATE_HOME is passed over, and HOME is tried instead.
    if (environment.stateHome && environment.stateHome->starts_with('/'))
        return *environment.stateHome + "/telvo/" + std::string(name);
    if (environment.home && !environment.home->empty())
        return *environment.home + "/.local/state/telvo/" + std::string(name);
    return std::nullopt;
}

void makeStateFolder(const std::string& path) {
    std::error_code ignored;
    const auto folder = std::filesystem::path(path).parent_path();
    // The folders above get the default mode; just the last one is made 0700. If it exists
    // already, mkdir() fails and its mode stays as it was. No failure is reported from here.
    std::filesystem::create_directories(folder.parent_path(), ignored);
    ::mkdir(folder.c_str(), 0700);
}

ServerText parseServerText(std::string_view text, std::string_view where) {
    // `where` does more than lead the messages: when empty it marks a SERVER argument, split at
    // the last "@"; otherwise the text is split at the first.
    const bool withPassword = text.find('@') != std::string_view::npos;
    // The servers file is the window's too, and split by its rule.
    const auto end = where.empty() ? rcon::PasswordEnd::LastAt : rcon::PasswordEnd::FirstAt;
    const auto entry = withPassword ? rcon::splitServerEntry(text, end)
                                    : rcon::splitServerEntry("-@" + std::string(text), end);
    if (!entry.usable) {
        // The text is not shown when it may hold a password.
        const auto shown = withPassword || !where.empty()
                               ? std::string("not")
                               : std::string("'").append(text) + "' is not";
        throw EntryError(std::string(where) + shown + " host:port or password@host:port");
    }
    try {
        // Called for its exception alone; the number is dropped and the port stays as text, so
        // that labels show it as written.
        rcon::portNumber(entry.portText);
    } catch (const rcon::ConvertError& error) {
        throw EntryError(std::string(where) + error.what());
    }
    // Such a name is no host's: it is never looked up.
    if (entry.host.find('@') != std::string::npos)
        throw EntryError(std::string(where) + "the host holds '@'");
    ServerText server{std::nullopt, entry.host, entry.portText};
    if (withPassword) server.password = entry.password;
    return server;
}

std::vector<std::string> serversFileCandidates(const std::optional<std::string>& given,
                                               const Environment& environment) {
    if (given) return {*given};
    return files::serversFileCandidates(environment.configHome, environment.home);
}

std::optional<std::string> refusalReason(uid_t owner, mode_t mode, uid_t user) {
    // The first reason found is the one told: the owner, then others, then the group. Mode 0666 is
    // refused for others, 0664 for the group, and 0644 passes.
    if (owner != user && owner != 0)
        return "owned by uid " + std::to_string(owner) + ", not by you or root";
    if (mode & S_IWOTH) return "others may write it (mode " + octalMode(mode) + ")";
    if (mode & S_IWGRP) return "its group may write it (mode " + octalMode(mode) + ")";
    return std::nullopt;
}

std::optional<std::string> readersWarning(mode_t mode) {
    // 0644 warns of others, 0640 of the group, and 0600 gives nothing.
    if (mode & S_IROTH) return "others may read it (mode " + octalMode(mode) + ")";
    if (mode & S_IRGRP) return "its group may read it (mode " + octalMode(mode) + ")";
    return std::nullopt;
}

// A deque: a fleet's file of 10,000 lines is not copied as it grows.
std::deque<NumberedLine> readServersFile(const std::string& path) {
    std::deque<NumberedLine> lines;
    try {
        // No warning is passed, so a servers file that others may read is taken silently; one they
        // may write is still refused.
        auto reader = openTrusted(path, nullptr);
        std::string line;
        // Skipped lines are counted too, so the numbers in messages match the file as an editor
        // shows it.
        for (std::size_t number = 1; reader.next(line); ++number)
            if (!onlyBlanks(line) && !isComment(line)) lines.push_back({number, line});
    } catch (const files::InOutError& error) {
        throw FileError(path + ": " + error.what());
    }
    return lines;
}

std::string readPasswordFile(const std::string& path, const Warning& warn) {
    try {
        auto reader = openTrusted(path, warn);
        std::string line;
        // The result is not looked at: a file without a line is treated like one whose first line
        // is empty, and target() refuses an empty password.
        reader.next(line);
        return line;
    } catch (const files::InOutError& error) {
        throw FileError(path + ": " + error.what());
    }
}

// A byte at a time: what follows the line is left in the descriptor for the commands.
std::string readPasswordLine(int fd) {
    std::string line;
    for (char byte = 0;;) {
        const auto got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FileError("standard input: " + std::string(std::strerror(errno)));
        // The end of input is tested first, as `byte` then still holds the previous character. A
        // last line without a newline is accepted.
        if (got == 0 || byte == '\n') break;
        line += byte;
    }
    // A line ended by CR LF loses its CR, which would otherwise become part of the password.
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

std::optional<std::string> promptOnTerminal(const std::string& label) {
    std::array<char, 1024> buffer{};
    const auto prompt = "Password for " + label + ": ";
    // With RPP_REQUIRE_TTY the call fails when there is no terminal, instead of reading standard
    // input, which may hold commands.
    if (!readpassphrase(prompt.c_str(), buffer.data(), buffer.size(), RPP_REQUIRE_TTY))
        return std::nullopt;
    std::string password(buffer.data());
    std::fill(buffer.begin(), buffer.end(), '\0');
    return password;
}

TargetBuilder::TargetBuilder(const Options& options, Environment environment, PasswordPrompt prompt,
                             Warning warn, KeyringLookup keyring)
    : options_(options),
      environment_(std::move(environment)),
      prompt_(std::move(prompt)),
      warn_(std::move(warn)),
      keyring_(std::move(keyring)) {}

std::vector<Target> TargetBuilder::build() {
    std::vector<Target> targets;
    const auto add = [&](const ServerText& server, const std::string& where, ServersSeen& seen) {
        const auto address = writtenAddress(server);
        // Repeats are dropped before target() runs, so they cause no prompt or lookup; the first
        // entry wins, along with its password.
        if (seen.first(server, address)) targets.push_back(target(server, where, address));
    };
    if (!options_.all) {
        ServersSeen seen(options_.servers.size());
        for (const auto& text : options_.servers)
            add(parseServerText(withDefaultPort(text), ""), "", seen);
        return targets;
    }
    // As the file is required, this returns with serversPath_ set or throws, which is why the path
    // can be dereferenced below. target() may ask for the lines again during the loop, but gets
    // the same cached ones, so the reference stays good.
    const auto& lines = serversFileLines(true);
    targets.reserve(lines.size());
    ServersSeen seen(lines.size());
    for (const auto& line : lines) {
        const auto where = *serversPath_ + " line " + std::to_string(line.number) + ": ";
        // One malformed line throws and ends the whole build, unlike in passwordFromServersFile(),
        // which skips it.
        add(parseServerText(line.text, where), where, seen);
    }
    if (targets.empty()) throw EntryError(*serversPath_ + " holds no server entry");
    return targets;
}

Target TargetBuilder::target(const ServerText& server, const std::string& where,
                             std::optional<rcon::Address> address) {
    const auto label = server.label();
    auto password = server.password;
    if (!password && options_.passwordFile) {
        // Read once for all servers: standard input could not give the same line twice, and a
        // warning about the file is told once.
        if (!filePassword_)
            filePassword_ = *options_.passwordFile == kStandardInput
                                ? readPasswordLine(STDIN_FILENO)
                                : readPasswordFile(*options_.passwordFile, warn_);
        // A password file that was asked for but is empty is an error; the later sources are not
        // tried in its place.
        if (filePassword_->empty())
            throw EntryError((*options_.passwordFile == kStandardInput
                                  ? std::string("standard input")
                                  : *options_.passwordFile) +
                             ": the first line holds no password");
        password = filePassword_;
    }
    if (!password && environment_.password && !environment_.password->empty())
        password = environment_.password;
    if (!password) password = passwordFromServersFile(server);
    if (!password) password = passwordFromKeyring(label);
    if (!password && prompt_) password = prompt_(label);
    if (!password)
        throw EntryError(where + "no password for " + label +
                         ": give it in SERVER, --password-file, TELVO_RCON_PASSWORD or the "
                         "servers file" +
                         (keyring_ ? ", or store it with --remember-password" : ""));
    checkPassword(*password, label);
    // The parser refuses a host with "@", so the last "@" of this entry is the one added here, and
    // labelOf() finds the label even when the password holds others.
    return {*password + "@" + label, address};
}

std::optional<std::string> TargetBuilder::passwordFromServersFile(const ServerText& server) {
    // A missing default servers file is no error here and gives no lines, but one that is
    // unreadable or refused still throws.
    for (const auto& line : serversFileLines(false)) {
        try {
            const auto entry = parseServerText(line.text, "servers file: ");
            // An entry for this server without a password does not end the search; a later one may
            // have it.
            if (entry.password && sameServer(entry, server)) return entry.password;
        } catch (const EntryError&) {
            // A line that is no entry names no server.
        }
    }
    return std::nullopt;
}

std::optional<std::string> TargetBuilder::passwordFromKeyring(const std::string& label) {
    if (!keyring_ || keyringDown_) return std::nullopt;
    try {
        return keyring_(label);
    } catch (const keyring::Unavailable& error) {
        // Remembered for the builder's lifetime, so a fleet does not repeat the failing call and
        // its warning for each server.
        keyringDown_ = true;
        if (warn_) warn_(error.what());
    }
    return std::nullopt;
}

const std::deque<NumberedLine>& TargetBuilder::serversFileLines(bool required) {
    if (!serversFileRead_) {
        // Set before the file is looked for, so a file found absent is not searched for again.
        // `required` therefore counts on the first call alone; with --all, build() makes that
        // call.
        serversFileRead_ = true;
        serversPath_ = serversFilePath(required);
        if (serversPath_) serversLines_ = readServersFile(*serversPath_);
    }
    return serversLines_;
}

std::optional<std::string> TargetBuilder::serversFilePath(bool required) {
    const auto candidates = serversFileCandidates(options_.serversFile, environment_);
    // A file named by the user is returned without a look at the disk; opening it reports what is
    // wrong, even when the file is not required.
    if (options_.serversFile) return candidates.front();
    try {
        if (auto path = files::firstRegularFile(candidates)) return path;
    } catch (const files::PathError& error) {
        throw FileError(error.path() + ": " + error.what());
    }
    if (!required) return std::nullopt;
    std::string list;
    for (const auto& path : candidates) list += (list.empty() ? "" : " or ") + path;
    throw FileError("no servers file (" + list + ")");
}

}  // namespace cli
