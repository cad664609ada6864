#include "cli/prompt.hpp"

#include <fcntl.h>
#include <histedit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "rcon/history.hpp"
#include "rcon/names.hpp"

namespace cli {
namespace {

constexpr int kHistoryLines = 1000;
// The history holds what was typed: only its owner may read it.
void prepareHistoryFile(const std::string& path) {
    std::error_code ignored;
    const auto folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder.parent_path(), ignored);
    ::mkdir(folder.c_str(), 0700);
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
    // The user's own key bindings, as every libedit program reads them.
    ::el_source(editor_, nullptr);
}

Prompt::~Prompt() {
    ::el_end(editor_);
    ::history_end(history_);
}

char* Prompt::promptText(editline* editor) {
    void* self = nullptr;
    ::el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<Prompt*>(self)->prompt_.data();
}

std::optional<std::string> Prompt::read(const std::string& prompt) {
    prompt_ = prompt;
    int count = 0;
    const char* text = ::el_gets(editor_, &count);
    if (!text || count <= 0) {
        // The shell's prompt then starts on a line of its own.
        std::fputc('\n', out_);
        std::fflush(out_);
        return std::nullopt;
    }
    std::string line(text, static_cast<std::size_t>(count));
    if (line.ends_with('\n')) line.pop_back();
    remember(line);
    return line;
}

unsigned char Prompt::completeWord(editline* editor, int) {
    void* self = nullptr;
    ::el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<Prompt*>(self)->complete();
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
