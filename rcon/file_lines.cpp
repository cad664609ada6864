/*
 * Hands a file run the lines of a config file one by one, with the path checked before the reader
 * opens it and an overlong line reported as RequestTooLong.
 */
#include "rcon/file_lines.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "rcon/request.hpp"

namespace rcon {
namespace {

const std::string& regularFile(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path.c_str(), &status) != 0) throw files::InOutError(errno);
    if (!S_ISREG(status.st_mode)) throw NotRegularFile("'" + path + "' is not a regular file");
    return path;
}

}  // namespace

// The check runs while the reader's argument is evaluated, so a FIFO is refused before anything
// opens it.
FileLines::FileLines(const std::string& path) : reader_(regularFile(path)) {
    reader_.setMaxLineBytes(kMaxConfigLineBytes);
}

bool FileLines::next(std::string& line) {
    try {
        return reader_.next(line);
    } catch (const files::LineTooLong& error) {
        throw RequestTooLong("Command too long: an rcon request holds at most " +
                             std::to_string(kMaxRequestText) + " bytes, this one needs more than " +
                             std::to_string(error.limit()));
    }
}

}  // namespace rcon
