#include "files/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<std::size_t> countConfigLines(const std::string& path) {
    // Told by the descriptor it reads, so that nothing can be put in its place after the
    // check; without waiting for a FIFO's writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::FILE* stream =
        ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? ::fdopen(fd, "rb") : nullptr;
    if (stream == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    try {
        TextLineReader reader(stream);
        reader.setMaxLineBytes(kMaxConfigLineBytes);
        std::size_t count = 0;
        for (std::string line; reader.next(line);) ++count;
        return count;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace files
