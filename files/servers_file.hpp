// Where the servers file both programs start from is found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/textlines.hpp"

namespace files {

// The servers files to look at, in order: the working directory's, then the user's own,
// $XDG_CONFIG_HOME/telvo/servers, or ~/.config/telvo/servers when XDG_CONFIG_HOME is not an
// absolute path; none of the user's without a home. Started from a desktop menu, the working
// directory is the home folder.
std::vector<std::string> serversFileCandidates(std::optional<std::string_view> configHome,
                                               std::optional<std::string_view> home);
// The same by this process's XDG_CONFIG_HOME and HOME.
std::vector<std::string> serversFileCandidates();

// A path that could not be looked at; what() tells the cause alone, as InOutError's does.
class PathError : public InOutError {
  public:
    PathError(std::string path, int errorNumber)
        : InOutError(errorNumber), path_(std::move(path)) {}
    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

// The first of `paths` that is a regular file (regularFileExists), nothing when none is.
// Throws PathError.
std::optional<std::string> firstRegularFile(const std::vector<std::string>& paths);

}  // namespace files
