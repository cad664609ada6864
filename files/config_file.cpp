#include "files/config_file.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace files {
namespace {

const std::string& regularFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw InOutError(errno);
    if (!S_ISREG(status.st_mode)) throw NotRegularFile("'" + path + "' is not a regular file");
    return path;
}

}  // namespace

ConfigFile::ConfigFile(const std::string& path) : reader_(regularFile(path)) {
    reader_.setMaxLineBytes(kMaxConfigLineBytes);
}

}  // namespace files
