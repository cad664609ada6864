#include "cli/prompt.hpp"

#include <fcntl.h>
#include <histedit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "rcon/history.hpp"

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
    if (environment.stateHome && environment.stateHome->starts_with('/'))
        return *environment.stateHome + "/telvo/history";
    if (environment.home && !environment.home->empty())
        return *environment.home + "/.local/state/telvo/history";
    return std::nullopt;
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

void Prompt::remember(const std::string& line) {
    if (line.find_first_not_of(" \t") == std::string::npos || !rcon::keptInHistory(line)) return;
    HistEvent event;
    ::history(history_, &event, H_ENTER, line.c_str());
    if (!historyFile_) return;
    prepareHistoryFile(*historyFile_);
    ::history(history_, &event, H_SAVE, historyFile_->c_str());
}

}  // namespace cli
