#include "files/textlines.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace files {

namespace {

// Big enough that a typical admin file is one or two reads, small enough to
// keep memory flat on huge ones.
constexpr std::size_t kChunkSize = 64 * 1024;

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
// DOS end-of-file mark, still found at the end of old config files.
constexpr char kEndOfFileMark = '\x1A';

}  // namespace

InOutError::InOutError(int errorNumber)
    : std::runtime_error(ioErrorMessage(errorNumber)), errorNumber_(errorNumber) {}

LineTooLong::LineTooLong(std::size_t limit)
    : std::runtime_error("Line longer than " + std::to_string(limit) + " bytes"), limit_(limit) {}

std::string ioErrorMessage(int errorNumber) {
    switch (errorNumber) {
        case ENOENT:
            return "File not found";
        case ENOTDIR:
        case ENAMETOOLONG:
            return "Invalid filename";
        case EMFILE:
        case ENFILE:
            return "Too many open files";
        case EACCES:
        case EPERM:
            return "File access denied";
        default:
            return "I/O error " + std::to_string(errorNumber);
    }
}

bool regularFileExists(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return false;
        }
        throw InOutError(error);
    }
    return S_ISREG(status.st_mode);
}

TextLineReader::TextLineReader(const std::string& path) {
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) {
        throw InOutError(errno);
    }
    file_.reset(stream);
    buffer_ = std::make_unique<char[]>(kChunkSize);
}

TextLineReader::TextLineReader(std::FILE* stream) : file_(stream) {
    if (!file_) {
        throw InOutError(EINVAL);
    }
    buffer_ = std::make_unique<char[]>(kChunkSize);
}

// Makes sure at least one unread byte is buffered; false at the end of the stream.
bool TextLineReader::fill() {
    if (pos_ < end_) {
        return true;
    }
    if (atEof_) {
        return false;
    }
    errno = 0;
    const std::size_t count = std::fread(buffer_.get(), 1, kChunkSize, file_.get());
    if (std::ferror(file_.get())) {
        // A stream that fails without saying why is still a failure.
        throw InOutError(errno != 0 ? errno : EIO);
    }
    // fread only comes back short at the end of the stream.
    atEof_ = count < kChunkSize;
    pos_ = 0;
    end_ = count;
    return count > 0;
}

bool TextLineReader::next(std::string& line) {
    line.clear();
    if (finished_ || !file_) {
        return false;
    }
    if (!fill() || buffer_[pos_] == kEndOfFileMark) {
        finished_ = true;
        return false;
    }
    // CR LF ends a line and a lone CR is dropped, so every CR goes and only LF
    // ends a line: no need to look past a CR, even at the end of a chunk.
    while (fill()) {
        const char* const begin = buffer_.get() + pos_;
        const char* const stop = buffer_.get() + end_;
        const char* const lineFeed =
            static_cast<const char*>(std::memchr(begin, kLineFeed, end_ - pos_));
        const char* const segmentEnd = lineFeed != nullptr ? lineFeed : stop;
        for (const char* cursor = begin; cursor != segmentEnd;) {
            const char* carriageReturn = static_cast<const char*>(std::memchr(
                cursor, kCarriageReturn, static_cast<std::size_t>(segmentEnd - cursor)));
            const char* const runEnd = carriageReturn != nullptr ? carriageReturn : segmentEnd;
            line.append(cursor, runEnd);
            cursor = carriageReturn != nullptr ? carriageReturn + 1 : segmentEnd;
        }
        if (maxLineBytes_ != 0 && line.size() > maxLineBytes_) {
            finished_ = true;
            throw LineTooLong(maxLineBytes_);
        }
        if (lineFeed != nullptr) {
            pos_ = static_cast<std::size_t>(lineFeed - buffer_.get()) + 1;
            return true;
        }
        pos_ = end_;
    }
    // The last line needs no line end.
    return true;
}

}  // namespace files
