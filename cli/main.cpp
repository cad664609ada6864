// telvo-rcon: Telvo's exchange from a terminal, from scripts, and to a whole fleet.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/keyring_options.hpp"
#include "cli/lines.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "cli/prompt.hpp"
#include "cli/servers.hpp"
#include "cli/session.hpp"
#include "cli/transport.hpp"
#include "files/config_file.hpp"
#include "files/pace_file.hpp"
#include "keyring/keyring.hpp"
#include "rcon/password.hpp"

namespace {

using namespace cli;

// The machine's message names the list: "the rest of the command line was not sent".
constexpr std::string_view kCommandLineName = "the command line";
constexpr std::string_view kStandardInputName = "standard input";

// Filled by the input thread as lines arrive.
Source standardInput() {
    return {std::make_unique<SharedLines>(), std::string(kStandardInputName),
            std::string(kStandardInputName), true};
}

int fail(Output& errors, const std::string& text, int status) {
    errors.add(messageLine(text));
    errors.flush();
    return status;
}

// Passwords in the arguments are there for anyone to read (ps, /proc/PID/cmdline). They
// are blanked as the program starts, before any parsing or prompting; the program works
// on its own copy. Blanked: what comes before the last '@' of any word (SERVER may leave
// out its port), and what follows the word rcon_password as the server reads it, in its
// own argument or, when nothing but blanks follow it there, the next.
void blankSecrets(int argc, char** argv) {
    constexpr std::string_view kSeparators = " \t\r";
    for (int i = 1; i < argc; ++i) {
        const std::string_view word(argv[i]);
        // Read before any blanking changes the word.
        const auto found = rcon::passwordWordAt(word);
        if (const auto at = word.rfind('@'); at != std::string_view::npos)
            std::memset(argv[i], 'x', at);
        if (!found) continue;
        const auto end = std::min(word.find_first_of(kSeparators, *found), word.size());
        if (word.find_first_not_of(kSeparators, end) != std::string_view::npos)
            std::memset(argv[i] + end + 1, 'x', word.size() - end - 1);
        else if (i + 1 < argc)
            std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    }
}

std::vector<Source> openSources(const Options& options, bool showProgress) {
    std::vector<Source> sources;
    for (const auto& given : options.sources) {
        Source source;
        if (const auto* list = std::get_if<CommandList>(&given)) {
            source.lines = std::make_unique<SharedLines>();
            for (const auto& command : list->commands) source.lines->push(command);
            source.lines->finish();
            source.name = kCommandLineName;
        } else if (const auto& path = std::get<CommandFile>(given).path; path == kStandardInput) {
            source = standardInput();
        } else {
            try {
                source.lines = std::make_unique<SharedLines>(std::make_unique<FileLines>(path));
            } catch (const files::InOutError& error) {
                throw FileError(path + ": " + error.what());
            }
            source.name = std::filesystem::path(path).filename().string();
            source.path = path;
            // A pipe or a file that can't be read to its end shows none; the run tells why.
            if (showProgress) source.lineCount = files::countConfigLines(path);
        }
        sources.push_back(std::move(source));
    }
    return sources;
}

int run(int argc, char** argv, Output& out, Output& errors) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    blankSecrets(argc, argv);
    Options options;
    try {
        options = parseArguments(args);
    } catch (const UsageError& error) {
        return fail(errors, std::string(error.what()) + " (telvo-rcon --help tells more)",
                    kUsageOrEntry);
    }
    if (options.help) {
        out.add(usageText());
        out.flush();
        return kAllAnswered;
    }
    if (options.version) {
        out.add(versionText());
        out.flush();
        return kAllAnswered;
    }

    const auto say = [&errors](const std::string& text) {
        errors.add(messageLine(text));
        errors.flush();
    };
    if (options.rememberPassword || options.forgetPassword)
        return runKeyringOption(options, promptOnTerminal, say);

    const bool interactive = !options.players && options.sources.empty() && ::isatty(STDIN_FILENO);
    // The prompt and its echo would be mixed into the objects.
    if (options.json && interactive)
        return fail(errors,
                    "--json needs commands: COMMAND, -c, -f or standard input that is not a "
                    "terminal",
                    kUsageOrEntry);

    const auto environment = Environment::ofProcess();
    std::vector<Target> targets;
    std::vector<Source> sources;
    try {
        const auto lookUp = [](const std::string& label) { return keyring::lookUp(label); };
        targets = TargetBuilder(options, environment, promptOnTerminal, say, lookUp).build();
        sources = openSources(options, ::isatty(STDERR_FILENO) != 0);
    } catch (const EntryError& error) {
        return fail(errors, error.what(), kUsageOrEntry);
    } catch (const FileError& error) {
        return fail(errors, error.what(), kFileUnreadable);
    }

    // Before any thread is made: the threads keep the signals blocked too.
    StopSignals stop(!interactive);
    std::unique_ptr<InputThread> input;
    std::unique_ptr<Prompt> prompt;
    try {
        if (interactive) {
            // Typed characters beyond ASCII are taken as the terminal sends them.
            std::setlocale(LC_CTYPE, "");
            prompt = std::make_unique<Prompt>(historyPath(environment),
                                              ::isatty(STDOUT_FILENO) ? stdout : stderr);
        } else {
            if (sources.empty() && !options.players) sources.push_back(standardInput());
            if (std::any_of(sources.begin(), sources.end(),
                            [](const Source& source) { return source.fromInput; }))
                input = std::make_unique<InputThread>(STDIN_FILENO);
        }
        UdpSocket socket;
        SystemResolver resolver;
        SessionSettings settings;
        settings.plain = options.plain;
        settings.terminal = ::isatty(STDOUT_FILENO);
        settings.json = options.json;
        settings.errorsTerminal = ::isatty(STDERR_FILENO);
        // A program reads the objects: the bytes as code points unless --readable is given.
        settings.readable =
            options.charset == Charset::Readable ||
            (options.charset == Charset::Auto && settings.terminal && !options.json);
        settings.prefixLines = targets.size() > 1 || options.all;
        settings.quiet = options.quiet;
        settings.timeout = options.timeout;
        // Without a home to keep it in, the count is this run's alone.
        // Written together: the session lets it go before packets leave and before waits.
        files::PaceLedger pace(files::pacePath(environment.stateHome, environment.home),
                               files::PaceLedger::Writes::Together);
        PlayersReport players;
        if (options.players) settings.players = &players;
        Session session(std::move(targets), std::move(sources), settings, socket, resolver, out,
                        errors, input.get(), prompt.get(), &pace, &stop);
        const int status = session.run();
        pace.flush();
        if (options.players) {
            out.add(options.json ? players.json(settings.readable, settings.terminal)
                                 : players.table());
            out.flush();
        }
        // A fleet is many small objects, and handing them back one by one costs about as much
        // as its last replies took. The session has written everything, so without a prompt
        // (whose end puts the terminal back) the process ends here and the system takes the
        // memory back whole.
        if (!prompt) std::exit(status);
        return status;
    } catch (const net::SocketError& error) {
        // In the system's words, as the other failures here are.
        return fail(errors, "socket: " + std::generic_category().message(error.error()), kNoReply);
    } catch (const std::system_error& error) {
        return fail(errors, error.what(), kNoReply);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // No core dump and no ptrace by other users: the memory holds the password.
    ::prctl(PR_SET_DUMPABLE, 0);
    // A reader that has gone shows as EPIPE on the write, and the program ends quietly.
    std::signal(SIGPIPE, SIG_IGN);
    cli::Output out(STDOUT_FILENO);
    cli::Output errors(STDERR_FILENO);
    return run(argc, argv, out, errors);
}
