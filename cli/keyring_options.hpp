// --remember-password and --forget-password: the desktop keyring alone, nothing sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "cli/servers.hpp"

namespace cli {

// The keyring's name for the server `given` names (host or host:port, the port 27500 when
// it names none), as a SERVER argument writes it. Throws UsageError, also when it holds a
// password.
std::string keyringLabel(std::string_view given);

// The password to remember: --password-file's first line, else `prompt`. Throws EntryError
// or FileError.
std::string passwordToRemember(const std::string& label, const Options& options,
                               const PasswordPrompt& prompt, const Warning& warn);

// Carries out the option; what went wrong is said through `say`. The exit status.
int runKeyringOption(const Options& options, const PasswordPrompt& prompt, const Warning& say);

}  // namespace cli
