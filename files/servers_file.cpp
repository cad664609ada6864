/*
 * Lists where a servers file may lie, from given values or the environment, and picks the first
 * path that is a regular file.
 */
#include "files/servers_file.hpp"

#include <cstdlib>

namespace files {
namespace {

constexpr std::string_view kName = "servers";

// An unset variable gives nullopt, one set to nothing an empty view. The view points into the
// environment, so use it before that changes.
std::optional<std::string_view> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> serversFileCandidates(std::optional<std::string_view> configHome,
                                               std::optional<std::string_view> home) {
    std::vector<std::string> candidates{std::string(kName)};
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
    if (configHome && configHome->starts_with('/'))
        candidates.push_back(std::string(*configHome) + "/telvo/" + std::string(kName));
    else if (home && !home->empty())
        candidates.push_back(std::string(*home) + "/.config/telvo/" + std::string(kName));
    return candidates;
}

std::vector<std::string> serversFileCandidates() {
    return serversFileCandidates(variable("XDG_CONFIG_HOME"), variable("HOME"));
}

std::optional<std::string> firstRegularFile(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        try {
            if (regularFileExists(path)) return path;
        } catch (const InOutError& error) {
            // InOutError holds just the number, so the path is added here. Throwing ends the
            // search, so a later file can't quietly stand in.
            throw PathError(path, error.errorNumber());
        }
    }
    return std::nullopt;
}

}  // namespace files
