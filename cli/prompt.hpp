// The interactive prompt: line editing and a history that never keeps a password.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/servers.hpp"
#include "cli/session.hpp"

struct editline;
struct history;

namespace cli {

// $XDG_STATE_HOME/telvo/history, else ~/.local/state/telvo/history; nothing without a home.
std::optional<std::string> historyPath(const Environment& environment);

// libedit on the terminal; the history is loaded at start and saved after every line.
class Prompt : public LineEditor {
  public:
    // Prompts and echoes go to `out`.
    Prompt(std::optional<std::string> historyFile, std::FILE* out);
    ~Prompt() override;
    Prompt(const Prompt&) = delete;
    Prompt& operator=(const Prompt&) = delete;

    std::optional<std::string> read(const std::string& prompt) override;
    // Tab completes the word under the cursor from `source`; a second Tab on the same
    // line lists the candidates, as shells do.
    void completeFrom(NameSource* source) override { names_ = source; }
    // Ctrl-C while a reply is awaited: SIGINT is blocked and read from here instead, so it
    // stops the wait rather than the program.
    int interruptFd() const override { return interrupts_; }
    void takeInterrupt() override;
    bool confirm(const std::string& question) override;
    void tell(const std::string& line) override;

  private:
    static char* promptText(editline* editor);
    static unsigned char completeWord(editline* editor, int key);
    static unsigned char clearLine(editline* editor, int key);
    static unsigned char suspend(editline* editor, int key);
    static Prompt& of(editline* editor);
    void blockInterrupts();
    std::optional<std::string> readLine(const std::string& prompt);
    unsigned char complete();
    void listCandidates(const std::vector<std::string>& names);
    void remember(const std::string& line);

    std::optional<std::string> historyFile_;
    std::FILE* out_;
    std::string prompt_;
    editline* editor_ = nullptr;
    history* history_ = nullptr;
    NameSource* names_ = nullptr;
    // The line and cursor of the last Tab that found several names.
    std::string lastTab_;
    // Ctrl-C emptied the line being typed.
    bool cleared_ = false;
    int interrupts_ = -1;
};

}  // namespace cli
