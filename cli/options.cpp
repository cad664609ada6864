/*
 * Turns the argument list into an Options value, or throws UsageError with a message meant for one
 * line on stderr. A Parser walks the arguments once, looks each option up in one table and hands
 * the matching rule to a single switch that stores its effect; what is not an option becomes a
 * server or a command word. Rules that concern several options together are checked only after the
 * walk, so they do not depend on the order of the options. Nothing is opened, looked up or sent
 * here: file names and servers are stored as given, and the callers deal with them.
 */
#include "cli/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "rcon/entry.hpp"
#include "rcon/port.hpp"
#include "telvo/version.hpp"

namespace cli {
namespace {

// Ties a row of the table to its case in apply(). A new option needs an enumerator, a row and a
// case: the switch has no default, so an option without a case would be accepted and do nothing.
enum class Name {
    Command,
    File,
    All,
    Servers,
    PasswordFile,
    Plain,
    Timeout,
    Quiet,
    Readable,
    Raw,
    Json,
    RememberPassword,
    ForgetPassword,
    Players,
    Help,
    Version,
};

struct OptionRule {
    Name name;
    std::string_view longName;
    // 0 when the option has only a long name. Arguments from argv can't hold a NUL, so findShort()
    // does not match such a row.
    char shortName;
    // Decides whether the argument after the option is used up as its value, and whether
    // "--name=value" is allowed.
    bool takesValue;
};

// The rows live as long as the program, so the pointers that findLong() and findShort() return
// stay good.
constexpr std::array kOptionRules{
    OptionRule{Name::Command, "command", 'c', true},
    OptionRule{Name::File, "file", 'f', true},
    OptionRule{Name::All, "all", 0, false},
    OptionRule{Name::Servers, "servers", 0, true},
    OptionRule{Name::PasswordFile, "password-file", 0, true},
    OptionRule{Name::Plain, "plain", 0, false},
    OptionRule{Name::Timeout, "timeout", 0, true},
    OptionRule{Name::Quiet, "quiet", 0, true},
    OptionRule{Name::Readable, "readable", 0, false},
    OptionRule{Name::Raw, "raw", 0, false},
    OptionRule{Name::Json, "json", 0, false},
    OptionRule{Name::RememberPassword, "remember-password", 0, true},
    OptionRule{Name::ForgetPassword, "forget-password", 0, true},
    OptionRule{Name::Players, "players", 0, false},
    OptionRule{Name::Help, "help", 'h', false},
    OptionRule{Name::Version, "version", 0, false},
};

// The whole name must match: "--vers" is not taken as a short form of "--version". Null means that
// there is no such option.
const OptionRule* findLong(std::string_view name) {
    const auto it = std::find_if(kOptionRules.begin(), kOptionRules.end(),
                                 [&](const OptionRule& rule) { return rule.longName == name; });
    return it == kOptionRules.end() ? nullptr : &*it;
}

const OptionRule* findShort(char name) {
    const auto it = std::find_if(kOptionRules.begin(), kOptionRules.end(),
                                 [&](const OptionRule& rule) { return rule.shortName == name; });
    return it == kOptionRules.end() ? nullptr : &*it;
}

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// "2000", "2000ms" or "2s".
milliseconds parseMilliseconds(std::string_view value, std::string_view option,
                               milliseconds least) {
    auto digits = value;
    long long scale = 1;
    // "ms" has to be tried first, since "2000ms" ends with 's' too and would otherwise be left as
    // "2000m" and refused.
    if (digits.ends_with("ms")) {
        digits.remove_suffix(2);
    } else if (digits.ends_with('s')) {
        digits.remove_suffix(1);
        scale = 1000;
    }
    long long count = -1;
    const auto* end = digits.data() + digits.size();
    // from_chars skips no blanks and takes no plus sign, and it stops at the first character that
    // is no digit. "1.5s" therefore stops at the point, short of the end, and is refused below.
    const auto [stop, error] = std::from_chars(digits.data(), end, count);
    // The limit is divided rather than the count multiplied, so that count * scale can't overflow.
    // In seconds the limit is 3600000 / 1000 = 3600: "3600s" passes and "3601s" does not. A bare
    // "ms" or "s" leaves no digits and fails as well.
    const bool valid = !digits.empty() && error == std::errc{} && stop == end && count >= 0 &&
                       count <= kMostMilliseconds.count() / scale;
    // The product is formed only for a count already found valid. The message quotes the value as
    // typed, with its unit.
    if (!valid || count * scale < least.count())
        throw UsageError("--" + std::string(option) + " takes a time from " +
                         std::to_string(least.count()) + " ms to " +
                         std::to_string(kMostMilliseconds.count() / 1000) +
                         " s (2000, 2000ms or 2s), not " + quoted(value));
    return milliseconds{count * scale};
}

// Consecutive commands, from -c or the COMMAND words, make one list.
void addCommand(Options& options, std::string command) {
    // A file in between starts a new list, which keeps the order given: -c a -c b -f x -c d
    // becomes the list {a, b}, the file x and the list {d}.
    if (options.sources.empty() || !std::holds_alternative<CommandList>(options.sources.back()))
        options.sources.emplace_back(CommandList{});
    std::get<CommandList>(options.sources.back()).commands.push_back(std::move(command));
}

// `value` is empty for options that take none. An option given twice keeps its last value, and the
// later of --readable and --raw wins; only -c and -f add up.
void apply(Options& options, const OptionRule& rule, std::string value) {
    switch (rule.name) {
        case Name::Command:
            addCommand(options, std::move(value));
            break;
        case Name::File:
            options.sources.emplace_back(CommandFile{std::move(value)});
            break;
        case Name::All:
            options.all = true;
            break;
        case Name::Servers:
            options.serversFile = std::move(value);
            break;
        case Name::PasswordFile:
            options.passwordFile = std::move(value);
            break;
        case Name::Plain:
            options.plain = true;
            break;
        case Name::Timeout:
            // A timeout of 0 is refused, while --quiet below may be 0.
            options.timeout = parseMilliseconds(value, rule.longName, milliseconds{1});
            break;
        case Name::Quiet:
            options.quiet = parseMilliseconds(value, rule.longName, milliseconds{0});
            break;
        case Name::Readable:
            options.charset = Charset::Readable;
            break;
        case Name::Raw:
            options.charset = Charset::Raw;
            break;
        case Name::Json:
            options.json = true;
            break;
        case Name::RememberPassword:
            options.rememberPassword = std::move(value);
            break;
        case Name::ForgetPassword:
            options.forgetPassword = std::move(value);
            break;
        case Name::Players:
            options.players = true;
            break;
        case Name::Help:
            options.help = true;
            break;
        case Name::Version:
            options.version = true;
            break;
    }
}

// Walks the arguments once; `next` hands out the value of an option that takes one.
class Parser {
  public:
    explicit Parser(const std::vector<std::string>& args) : args_(args) {}

    Options parse() {
        while (at_ < args_.size()) {
            // The index moves on before the argument is looked at, so that value() finds the next
            // one at at_.
            const auto& arg = args_[at_++];
            // This test comes first because everything after the first command word belongs to the
            // command, even "--" or "--help".
            if (!words_.empty()) {
                words_.push_back(arg);
            } else if (!optionsEnded_ && arg == "--") {
                optionsEnded_ = true;
            } else if (!optionsEnded_ && arg.starts_with("--")) {
                // A lone "-" is too short for the option test further down and goes to
                // positional(), as does everything after "--".
                longOption(std::string_view(arg).substr(2));
            } else if (!optionsEnded_ && arg.size() > 1 && arg[0] == '-') {
                shortOption(arg);
            } else {
                positional(arg);
            }
        }
        // The words join last, so they follow whatever -c and -f gave: -c a SERVER status makes
        // the one list {a, status}.
        if (!words_.empty()) addCommand(options_, joined(words_));
        // Returned before the checks on combinations, so --help works without a SERVER. An error
        // met during the walk, such as an unknown option, is still thrown.
        if (options_.help || options_.version) return options_;
        // Must come before the demand for a SERVER below, which these options do without.
        if (options_.rememberPassword || options_.forgetPassword) return keyringOnly();
        if (commandFilesOnStandardInput() > 1)
            throw UsageError("standard input can be read once: give -f - once");
        if (options_.all && !options_.servers.empty())
            throw UsageError("--all sends to the servers file's entries; give no SERVER with it");
        if (options_.players && !options_.sources.empty())
            throw UsageError("--players asks who is on; give no command with it");
        if (!options_.all && options_.servers.empty())
            throw UsageError("no SERVER given (host:port, password@host:port or --all)");
        return options_;
    }

  private:
    // The keyring options send nothing: no SERVER or command goes with them.
    Options keyringOnly() const {
        // Tested first, so that giving both gets its own message. --password-file is let through,
        // since the password to remember may come from it.
        if (options_.rememberPassword && options_.forgetPassword)
            throw UsageError("give --remember-password or --forget-password, not both");
        if (options_.all || options_.players || !options_.servers.empty() ||
            !options_.sources.empty())
            throw UsageError(
                "--remember-password and --forget-password send nothing; give them no SERVER, "
                "--all, --players or command");
        return options_;
    }

    void longOption(std::string_view text) {
        // Only the first '=' splits, so "--command=set a=b" has the value "set a=b". Without one,
        // find() gives npos and substr() takes the whole text as the name.
        const auto equals = text.find('=');
        const auto name = text.substr(0, equals);
        const auto* rule = findLong(name);
        if (!rule) throw UsageError("unknown option " + quoted("--" + std::string(name)));
        if (!rule->takesValue) {
            if (equals != std::string_view::npos)
                throw UsageError("option " + quoted("--" + std::string(name)) + " takes no value");
            apply(options_, *rule, {});
        } else if (equals != std::string_view::npos) {
            apply(options_, *rule, std::string(text.substr(equals + 1)));
        } else {
            apply(options_, *rule, value("--" + std::string(name)));
        }
    }

    void shortOption(const std::string& arg) {
        const auto* rule = findShort(arg[1]);
        if (!rule) throw UsageError("unknown option " + quoted(arg));
        if (!rule->takesValue) {
            // Short options can't be bundled: "-hc" is an unknown option, not -h and -c.
            if (arg.size() > 2) throw UsageError("unknown option " + quoted(arg));
            apply(options_, *rule, {});
        } else if (arg.size() > 2) {
            // The value may be attached, as in "-fmaps.cfg". An '=' is not split off here: "-f=x"
            // names the file "=x".
            apply(options_, *rule, arg.substr(2));
        } else {
            apply(options_, *rule, value(arg));
        }
    }

    // Takes the next argument whatever it looks like, so "-f -" means standard input and "-c
    // --help" sends the text "--help".
    std::string value(const std::string& option) {
        if (at_ >= args_.size()) throw UsageError("option " + quoted(option) + " needs a value");
        return args_[at_++];
    }

    void positional(const std::string& arg) {
        if (options_.players && !options_.sources.empty())
            throw UsageError("--players asks who is on; give no command with it");
        // The first positional is taken as a server unchecked, so a mistyped entry is not mistaken
        // for a command. After --all there is no such first server, and "--all status" starts the
        // command at once; a word that looks like a server is still stored as one, and parse()
        // then refuses it.
        if (!options_.all && options_.servers.empty())
            options_.servers.push_back(arg);
        else if (looksLikeServer(arg))
            options_.servers.push_back(arg);
        else
            words_.push_back(arg);
    }

    // The password's line may come first: it is read alone, the rest left for the commands.
    std::size_t commandFilesOnStandardInput() const {
        return static_cast<std::size_t>(std::count_if(
            options_.sources.begin(), options_.sources.end(), [](const CommandSource& source) {
                // get_if gives null for a CommandList, which therefore does not count.
                const auto* file = std::get_if<CommandFile>(&source);
                return file && file->path == kStandardInput;
            }));
    }

    // The borders between arguments are lost: "say" and "hello there" become the same command as
    // three separate words.
    static std::string joined(const std::vector<std::string>& words) {
        std::string command;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > 0) command += ' ';
            command += words[i];
        }
        return command;
    }

    // Only a reference, so the arguments must outlive the Parser.
    const std::vector<std::string>& args_;
    std::size_t at_ = 0;
    bool optionsEnded_ = false;
    // Being non-empty also marks that the command has started, which ends the search for options
    // and servers.
    std::vector<std::string> words_;
    Options options_;
};

}  // namespace

Options parseArguments(const std::vector<std::string>& args) {
    return Parser(args).parse();
}

bool looksLikeServer(std::string_view argument) {
    const auto entry = argument.find('@') == std::string_view::npos
                           ? rcon::splitServerEntry("-@" + std::string(argument))
                           : rcon::splitServerEntry(argument, rcon::PasswordEnd::LastAt);
    if (!entry.usable) return false;
    try {
        // Called only for its check: the number is dropped, and a port text it can't convert makes
        // the argument a command word instead of an error.
        rcon::portNumber(entry.portText);
        return true;
    } catch (const rcon::ConvertError&) {
        return false;
    }
}

std::string usageText() {
    // The text starts right after the bracket, so no blank line comes first. The 2000 ms and 100
    // ms in it are typed by hand and have to be changed together with kDefaultTimeout and
    // kDefaultQuiet.
    return R"(usage: telvo-rcon [OPTIONS] SERVER... [COMMAND...]
       telvo-rcon [OPTIONS] --all [COMMAND...]
       telvo-rcon [--password-file FILE] --remember-password HOST:PORT
       telvo-rcon --forget-password HOST:PORT
Sends rcon commands to QuakeWorld servers and prints what they print back.

SERVER is host:port or password@host:port; the port is 27500 when SERVER
names none. Without a password in SERVER it comes from --password-file,
TELVO_RCON_PASSWORD, the servers file's entry for the same host and port, the
desktop keyring (Secret Service items service=telvo server=HOST:PORT), or a
prompt on the terminal. The COMMAND words are joined by blanks into one
command; with no command at all, commands are read from standard input, one
a line (with line editing on a terminal).

  -c, --command CMD       send CMD (repeatable)
  -f, --file FILE         send every line of FILE (- for standard input)
      --all               send to every entry of the servers file
      --servers FILE      the servers file (else ./servers, else
                          ~/.config/telvo/servers)
      --password-file FILE
                          the password is the first line of FILE (- for
                          standard input, whose next lines may be commands)
      --remember-password HOST:PORT
                          store the password (from --password-file, else
                          the prompt) in the desktop keyring, send nothing
      --forget-password HOST:PORT
                          remove the password from the desktop keyring
      --plain             allow the plain form for servers that refuse the
                          hashed one (the password then crosses the network
                          readable)
      --timeout TIME      end each command at most TIME after it left, its
                          reply included (2000 ms; 2000, 2000ms or 2s)
      --quiet TIME        a reply is complete after TIME without datagrams
                          (100 ms)
      --readable          show Quake's character set as readable ASCII
                          (the default on a terminal)
      --raw               write the printed bytes exactly (the default
                          otherwise)
      --json              write one JSON object a line for each command and
                          server: its status, the lines printed, the time
                          taken (not with the interactive prompt)
      --players           show who is on each server: its name, map and
                          count, then a line per player (id, name, frags,
                          minutes, ping, team, address); with --json one
                          object a server
  -h, --help              print this help and exit
      --version           print the version and exit

Exit status: 0 every command answered, 1 a bad password, 2 a usage or entry
error, 3 a server gave no reply, 4 a file could not be read, 5 the output
could not all be written.
)";
}

std::string versionText() {
    // kProgram is a string_view, which can't be joined to a literal with +, so it is made a string
    // first.
    return std::string(kProgram) + " " + telvo::kVersion + "\n";
}

}  // namespace cli
