#include "cli/prompt.hpp"

#include <fcntl.h>
#include <histedit.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <utility>

#include "rcon/history.hpp"
#include "rcon/names.hpp"

namespace cli {
namespace {

constexpr int kHistoryLines = 1000;
// The history holds what was typed: only its owner may read it.
void prepareHistoryFile(const std::string& path) {
    makeStateFolder(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

}  // namespace

std::optional<std::string> historyPath(const Environment& environment) {
    return stateFilePath(environment, "history");
}

Prompt::Prompt(std::optional<std::string> historyFile, std::FILE* out)
    : historyFile_(std::move(historyFile)), out_(out) {
    history_ = ::history_init();
    HistEvent event;
    ::history(history_, &event, H_SETSIZE, kHistoryLines);
    ::history(history_, &event, H_SETUNIQUE, 1);
    if (historyFile_) ::history(history_, &event, H_LOAD, historyFile_->c_str());

    editor_ = ::el_init("telvo-rcon", stdin, out, stderr);
    ::el_set(editor_, EL_CLIENTDATA, this);
    ::el_set(editor_, EL_PROMPT, &Prompt::promptText);
    ::el_set(editor_, EL_EDITOR, "emacs");
    ::el_set(editor_, EL_SIGNAL, 1);
    ::el_set(editor_, EL_HIST, ::history, history_);
    // The wide form keeps these static texts as they are; the narrow one copies them and
    // never frees the copies.
    ::el_wset(editor_, EL_ADDFN, L"telvo-complete", L"complete a command or variable name",
              &Prompt::completeWord);
    ::el_set(editor_, EL_BIND, "^I", "telvo-complete", nullptr);
    // Ctrl-C is a key while a line is typed, as in a shell: it clears the line.
    ::el_set(editor_, EL_SETTY, "-d", "-isig", nullptr);
    ::el_wset(editor_, EL_ADDFN, L"telvo-clear-line", L"leave the line and start a new one",
              &Prompt::clearLine);
    ::el_set(editor_, EL_BIND, "^C", "telvo-clear-line", nullptr);
    // With the terminal's signal keys off, Ctrl-Z still suspends, as in a shell.
    ::el_wset(editor_, EL_ADDFN, L"telvo-suspend", L"suspend telvo-rcon", &Prompt::suspend);
    ::el_set(editor_, EL_BIND, "^Z", "telvo-suspend", nullptr);
    blockInterrupts();
    // The user's own key bindings, as every libedit program reads them.
    ::el_source(editor_, nullptr);
}

Prompt::~Prompt() {
    ::el_end(editor_);
    ::history_end(history_);
    if (interrupts_ >= 0) {
        ::close(interrupts_);
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    }
}

void Prompt::blockInterrupts() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) != 0) return;
    interrupts_ = ::signalfd(-1, &interrupt, SFD_CLOEXEC | SFD_NONBLOCK);
    if (interrupts_ < 0) ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

void Prompt::takeInterrupt() {
    signalfd_siginfo info{};
    while (::read(interrupts_, &info, sizeof info) == sizeof info) {
    }
}

Prompt& Prompt::of(editline* editor) {
    void* self = nullptr;
    ::el_get(editor, EL_CLIENTDATA, &self);
    return *static_cast<Prompt*>(self);
}

char* Prompt::promptText(editline* editor) {
    return of(editor).prompt_.data();
}

// libedit gives no line at all for an empty one, as at the end: a line emptied by Ctrl-C
// is asked for again.
std::optional<std::string> Prompt::readLine(const std::string& prompt) {
    prompt_ = prompt;
    for (;;) {
        int count = 0;
        const char* text = ::el_gets(editor_, &count);
        if (text && count > 0) {
            std::string line(text, static_cast<std::size_t>(count));
            if (line.ends_with('\n')) line.pop_back();
            return line;
        }
        if (!std::exchange(cleared_, false)) return std::nullopt;
    }
}

std::optional<std::string> Prompt::read(const std::string& prompt) {
    auto line = readLine(prompt);
    if (!line) {
        // The shell's prompt then starts on a line of its own.
        tell("");
        return std::nullopt;
    }
    remember(*line);
    return line;
}

bool Prompt::confirm(const std::string& question) {
    const auto answer = readLine(question);
    if (!answer) tell("");
    if (!answer || answer->empty()) return false;
    const auto first = std::tolower(static_cast<unsigned char>(answer->front()));
    return first == 'y';
}

void Prompt::tell(const std::string& line) {
    std::fputs((line + "\n").c_str(), out_);
    std::fflush(out_);
}

// As a shell does: the line stays on the screen, marked ^C, and a new prompt starts.
unsigned char Prompt::clearLine(editline* editor, int) {
    auto& self = of(editor);
    const LineInfo* info = ::el_line(editor);
    ::el_cursor(editor, static_cast<int>(info->lastchar - info->cursor));
    ::el_set(editor, EL_REFRESH);
    std::fputs("^C\n", self.out_);
    std::fflush(self.out_);
    info = ::el_line(editor);
    ::el_deletestr(editor, static_cast<int>(info->cursor - info->buffer));
    self.lastTab_.clear();
    self.cleared_ = true;
    return CC_NEWLINE;
}

// libedit puts the terminal back as it was before the stop, and as it wants it after.
unsigned char Prompt::suspend(editline*, int) {
    ::kill(0, SIGTSTP);
    return CC_REDISPLAY;
}

unsigned char Prompt::completeWord(editline* editor, int) {
    return of(editor).complete();
}

namespace {

// The longest beginning all names share, in any case, as the first name writes it.
std::string sharedBeginning(const std::vector<std::string>& names) {
    std::string shared = names.front();
    for (const auto& name : names) {
        std::size_t same = 0;
        while (same < shared.size() && same < name.size() &&
               std::tolower(static_cast<unsigned char>(shared[same])) ==
                   std::tolower(static_cast<unsigned char>(name[same])))
            ++same;
        shared.resize(same);
    }
    return shared;
}

}  // namespace

unsigned char Prompt::complete() {
    if (!names_) return CC_ERROR;
    const LineInfo* info = ::el_line(editor_);
    const std::string line(info->buffer, static_cast<std::size_t>(info->lastchar - info->buffer));
    const auto cursor = static_cast<std::size_t>(info->cursor - info->buffer);
    const auto place = rcon::completionPlace(line, cursor);
    const auto names = names_->completions(place);
    if (names.empty()) return CC_REFRESH_BEEP;
    auto completed = names.size() == 1 ? names.front() + " " : sharedBeginning(names);
    if (completed.size() > place.prefix.size() || names.size() == 1) {
        ::el_deletestr(editor_, static_cast<int>(place.prefix.size()));
        ::el_insertstr(editor_, completed.c_str());
        lastTab_.clear();
        return CC_REDISPLAY;
    }
    const auto here = line + '\0' + std::to_string(cursor);
    if (std::exchange(lastTab_, here) != here) return CC_REFRESH_BEEP;
    listCandidates(names);
    return CC_REDISPLAY;
}

// In columns as wide as the longest name, across the terminal's width.
void Prompt::listCandidates(const std::vector<std::string>& names) {
    int columns = 80;
    ::el_get(editor_, EL_GETTC, "co", &columns);
    std::size_t widest = 0;
    for (const auto& name : names) widest = std::max(widest, name.size());
    const auto perLine = std::max<std::size_t>(1, static_cast<std::size_t>(columns) / (widest + 2));
    std::string text = "\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += names[i];
        const bool last = (i + 1) % perLine == 0 || i + 1 == names.size();
        text += last ? std::string("\n") : std::string(widest + 2 - names[i].size(), ' ');
    }
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void Prompt::remember(const std::string& line) {
    if (line.find_first_not_of(" \t") == std::string::npos || !rcon::keptInHistory(line)) return;
    HistEvent event;
    ::history(history_, &event, H_ENTER, line.c_str());
    if (!historyFile_) return;
    prepareHistoryFile(*historyFile_);
    ::history(history_, &event, H_SAVE, historyFile_->c_str());
}

}  // namespace cli
