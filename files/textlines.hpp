#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace files {

// An input/output failure; the message follows the cause (errno).
class InOutError : public std::runtime_error {
  public:
    explicit InOutError(int errorNumber);  // what() == ioErrorMessage(errorNumber)
    int errorNumber() const noexcept { return errorNumber_; }

  private:
    int errorNumber_;
};

// A line longer than the reader's limit; nothing of it is returned.
class LineTooLong : public std::runtime_error {
  public:
    explicit LineTooLong(std::size_t limit);
    std::size_t limit() const noexcept { return limit_; }

  private:
    std::size_t limit_;
};

// A short text for the user, chosen by the cause alone (never by the path).
std::string ioErrorMessage(int errorNumber);

// true only for an existing regular file (stat, following symlinks). A missing
// path (ENOENT, ENOTDIR) or a non-regular file (directory, fifo...) is false.
// Any other stat failure throws InOutError.
bool regularFileExists(const std::string& path);

// Reads a text file line by line, never holding the whole file in memory.
//
// A line ends at LF or CR LF. A CR not followed by LF is dropped from its line,
// the bytes around it joining. A 0x1A where a line would begin (file start or
// right after a line end) ends the file; elsewhere it is an ordinary byte.
// Other bytes are taken unchanged.
class TextLineReader {
  public:
    // Opens read-only ("rb"); throws InOutError(errno).
    explicit TextLineReader(const std::string& path);
    // Takes ownership of the stream (tests, fuzzing via fmemopen). A null
    // stream throws InOutError(EINVAL).
    explicit TextLineReader(std::FILE* stream);

    TextLineReader(const TextLineReader&) = delete;
    TextLineReader& operator=(const TextLineReader&) = delete;
    TextLineReader(TextLineReader&&) noexcept = default;
    TextLineReader& operator=(TextLineReader&&) noexcept = default;
    ~TextLineReader() = default;

    // Next line into `line` (its end not included); false at the end of the file.
    // Throws InOutError(errno) when reading fails, LineTooLong past the limit.
    bool next(std::string& line);

    // Lines longer than this many bytes are refused instead of read whole (0: no limit).
    void setMaxLineBytes(std::size_t limit) { maxLineBytes_ = limit; }

  private:
    struct FileCloser {
        void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
    };

    bool fill();

    std::unique_ptr<std::FILE, FileCloser> file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool atEof_ = false;     // the stream has nothing more to give
    bool finished_ = false;  // no more lines, whatever is left in the stream
    std::size_t maxLineBytes_ = 0;
};

}  // namespace files
