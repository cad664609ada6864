// secret-tool, the keyring's own command line, for what a user does from a shell.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace keyring::test {

// Runs `secret-tool ARGS` with `input` on its standard input; what it printed.
inline std::string secretTool(const std::string& args, const std::string& input = {}) {
    const auto command = "printf %s '" + input + "' | secret-tool " + args;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[256];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// Locks the login keyring, as a desktop does when it locks the screen or at a time-out.
inline void lockKeyring() {
    std::system(
        "gdbus call --session --dest org.freedesktop.secrets --object-path "
        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null");
}

}  // namespace keyring::test
