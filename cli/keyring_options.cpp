/*
 * Stores or forgets one password in the desktop keyring. runKeyringOption() gets the entry's name
 * from keyringLabel() and, for storing, the password from passwordToRemember(). Those two report
 * trouble by throwing; runKeyringOption() turns the exceptions it names into a message and an exit
 * status.
 */
#include "cli/keyring_options.hpp"

#include <unistd.h>

#include "keyring/keyring.hpp"

namespace cli {

std::string keyringLabel(std::string_view given) {
    if (given.find('@') != std::string_view::npos)
        throw UsageError("the keyring options take HOST:PORT without a password");
    try {
        // The label is taken from the parsed server, with the default port filled in, so storing
        // and forgetting work out the same name for the same text.
        return parseServerText(withDefaultPort(given), "").label();
    } catch (const EntryError& error) {
        throw UsageError(error.what());
    }
}

std::string passwordToRemember(const std::string& label, const Options& options,
                               const PasswordPrompt& prompt, const Warning& warn) {
    // A password file wins over the prompt. No prompt at all and a prompt that returns nothing end
    // in the same error below.
    std::optional<std::string> password;
    if (options.passwordFile)
        password = *options.passwordFile == kStandardInput
                       ? readPasswordLine(STDIN_FILENO)
                       : readPasswordFile(*options.passwordFile, warn);
    else if (prompt)
        password = prompt(label);
    if (!password)
        throw EntryError("no password to remember for " + label +
                         ": no terminal to ask on; give --password-file");
    if (password->empty()) throw EntryError("the password for " + label + " is empty");
    return *password;
}

int runKeyringOption(const Options& options, const PasswordPrompt& prompt, const Warning& say) {
    try {
        if (options.rememberPassword) {
            // The label comes first, so a bad server name is refused before a password is read or
            // asked for.
            const auto label = keyringLabel(*options.rememberPassword);
            keyring::store(label, passwordToRemember(label, options, prompt, say));
        } else if (options.forgetPassword) {
            const auto label = keyringLabel(*options.forgetPassword);
            if (!keyring::forget(label)) say("the keyring held no password for " + label);
        }
        // Also the status when there was nothing to forget: that is said, but is no failure.
        return kAllAnswered;
    } catch (const UsageError& error) {
        say(std::string(error.what()) + " (telvo-rcon --help tells more)");
        return kUsageOrEntry;
    } catch (const keyring::Unavailable& error) {
        say(std::string(error.what()) +
            "; nothing was changed. Give the password in SERVER, --password-file or "
            "TELVO_RCON_PASSWORD instead");
        return kUsageOrEntry;
    } catch (const EntryError& error) {
        say(error.what());
        return kUsageOrEntry;
    } catch (const FileError& error) {
        say(error.what());
        return kFileUnreadable;
    }
}

}  // namespace cli
