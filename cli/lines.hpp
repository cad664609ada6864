// Lines of commands shared by every server of a run, each server at its own pace.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/config_file.hpp"
#include "files/textlines.hpp"

namespace cli {

// Lines read as they are wanted. May throw.
class LineSource {
  public:
    virtual ~LineSource() = default;
    // The next line, or false at the end.
    virtual bool next(std::string& line) = 0;
};

// The lines of a file, by the text-line rules. Throws files::InOutError.
class FileLines : public LineSource {
  public:
    explicit FileLines(const std::string& path) : reader_(path) {
        reader_.setMaxLineBytes(files::kMaxConfigLineBytes);
    }
    bool next(std::string& line) override { return reader_.next(line); }

  private:
    files::TextLineReader reader_;
};

// Lines read once, kept until every reader has taken them. They are pulled from a source
// as readers ask (a file), or pushed as they arrive (standard input).
class SharedLines {
  public:
    enum class Got { Line, NotYet, End };

    // Pushed lines: push() and finish() add them.
    SharedLines() = default;
    explicit SharedLines(std::unique_ptr<LineSource> source) : source_(std::move(source)) {}

    void push(std::string line) { lines_.push_back(std::move(line)); }
    void finish(std::exception_ptr error = nullptr);

    // Line number `index` (from 0). A read error is thrown again to every reader that
    // reaches it.
    Got get(std::size_t index, std::string& line);
    // Lines before `index` are no longer wanted.
    void dropBefore(std::size_t index);
    bool failed() const { return error_ != nullptr; }
    bool ended() const { return ended_; }
    // How many lines have arrived so far.
    std::size_t size() const { return first_ + lines_.size(); }

  private:
    std::unique_ptr<LineSource> source_;
    std::deque<std::string> lines_;
    std::size_t first_ = 0;  // the index of lines_.front()
    bool ended_ = false;
    std::exception_ptr error_;
};

// One server's place in shared lines, as the exchange reads them.
class LinesCursor : public LineSource {
  public:
    explicit LinesCursor(SharedLines& lines) : lines_(lines) {}
    // False at the end, and also while the next line has not arrived yet (waiting()).
    bool next(std::string& line) override;
    bool waiting() const { return waiting_; }
    std::size_t index() const { return index_; }
    // A new run goes on from here once more lines are there.
    void resume() { waiting_ = false; }

  private:
    SharedLines& lines_;
    std::size_t index_ = 0;
    bool waiting_ = false;
};

// Reads standard input (a copy of the descriptor) on a thread of its own by the
// text-line rules, so that a slow pipe never holds up the replies; wakeFd() turns
// readable when lines are there. A line longer than files::kMaxConfigLineBytes ends the
// input with files::LineTooLong, and is not kept whole meanwhile.
class InputThread {
  public:
    // Throws std::system_error.
    explicit InputThread(int fd);
    ~InputThread();
    InputThread(const InputThread&) = delete;
    InputThread& operator=(const InputThread&) = delete;

    int wakeFd() const;
    // Moves what has arrived into `lines`, and the end once it is reached.
    void takeInto(SharedLines& lines);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace cli
