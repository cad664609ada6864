#include "cli/lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace cli {

void SharedLines::finish(std::exception_ptr error) {
    ended_ = true;
    error_ = std::move(error);
}

SharedLines::Got SharedLines::get(std::size_t index, std::string& line) {
    while (index >= first_ + lines_.size() && !ended_ && source_) {
        std::string read;
        try {
            if (source_->next(read))
                lines_.push_back(std::move(read));
            else
                finish();
        } catch (...) {
            finish(std::current_exception());
        }
    }
    if (index < first_ + lines_.size()) {
        line = lines_[index - first_];
        return Got::Line;
    }
    if (!ended_) return Got::NotYet;
    if (error_) std::rethrow_exception(error_);
    return Got::End;
}

void SharedLines::dropBefore(std::size_t index) {
    while (first_ < index && !lines_.empty()) {
        lines_.pop_front();
        ++first_;
    }
}

bool LinesCursor::next(std::string& line) {
    switch (lines_.get(index_, line)) {
        case SharedLines::Got::Line:
            ++index_;
            return true;
        case SharedLines::Got::NotYet:
            waiting_ = true;
            return false;
        case SharedLines::Got::End:
            break;
    }
    return false;
}

// Owned by the thread and the reader together: the thread may still block in read()
// when the program ends, so it is never joined and must outlive nothing it uses.
struct InputThread::Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool ended = false;
    std::exception_ptr error;
    int wakeRead = -1;
    int wakeWrite = -1;

    ~Shared() {
        ::close(wakeRead);
        ::close(wakeWrite);
    }

    void wake() {
        const char byte = 0;
        // A full pipe already says there is something to take.
        [[maybe_unused]] const auto wrote = ::write(wakeWrite, &byte, 1);
    }
};

namespace {

// A line and its line end, with room for the BOM and a CR.
constexpr std::size_t kMostPendingBytes = files::kMaxConfigLineBytes + 8;

// The lines of whole lines of bytes, by the text-line rules; false when a line starts
// with the end-of-file mark, which ends the input.
bool splitLines(std::string& bytes, std::vector<std::string>& into) {
    const auto lineFeeds = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    files::TextLineReader reader(::fmemopen(bytes.data(), bytes.size(), "rb"));
    reader.setMaxLineBytes(files::kMaxConfigLineBytes);
    std::size_t count = 0;
    for (std::string line; reader.next(line); ++count) into.push_back(std::move(line));
    return count >= lineFeeds;
}

}  // namespace

// A pipe gives what has been written so far; the reader's buffered reads would wait for
// a whole buffer. So the bytes up to the last line end are taken as they come, and the
// reader splits them: a cut right after a line feed is a line start to it as well.
InputThread::InputThread(int fd) : shared_(std::make_shared<Shared>()) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    shared_->wakeRead = pipeFds[0];
    shared_->wakeWrite = pipeFds[1];
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "standard input");
    std::thread([shared = shared_, fd = own] {
        std::string pending;
        std::vector<std::string> lines;
        bool more = true;
        try {
            char buffer[4096];
            while (more) {
                const auto got = ::read(fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) throw files::InOutError(errno);
                if (got == 0) break;
                // Only the new bytes are searched: a long line is not scanned again and
                // again as it grows.
                const std::string_view fresh(buffer, static_cast<std::size_t>(got));
                const auto feedInFresh = fresh.rfind('\n');
                pending.append(fresh);
                if (feedInFresh == std::string_view::npos) {
                    // The line can't be sent; it is not kept to find out how long it is.
                    if (pending.size() > kMostPendingBytes)
                        throw files::LineTooLong(files::kMaxConfigLineBytes);
                    continue;
                }
                const auto lastFeed = pending.size() - fresh.size() + feedInFresh;
                std::string whole = pending.substr(0, lastFeed + 1);
                pending.erase(0, lastFeed + 1);
                more = splitLines(whole, lines);
                std::lock_guard lock(shared->mutex);
                for (auto& line : lines) shared->lines.push_back(std::move(line));
                lines.clear();
                shared->wake();
            }
            if (more && !pending.empty()) splitLines(pending, lines);
        } catch (...) {
            std::lock_guard lock(shared->mutex);
            shared->error = std::current_exception();
        }
        ::close(fd);
        std::lock_guard lock(shared->mutex);
        for (auto& line : lines) shared->lines.push_back(std::move(line));
        shared->ended = true;
        shared->wake();
    }).detach();
}

InputThread::~InputThread() = default;

int InputThread::wakeFd() const {
    return shared_->wakeRead;
}

void InputThread::takeInto(SharedLines& lines) {
    char drain[256];
    while (::read(shared_->wakeRead, drain, sizeof drain) > 0) {
    }
    std::lock_guard lock(shared_->mutex);
    for (auto& line : shared_->lines) lines.push(std::move(line));
    shared_->lines.clear();
    if (shared_->ended && !lines.ended()) lines.finish(shared_->error);
}

}  // namespace cli
