#include "cli/progress.hpp"

#include "cli/options.hpp"

namespace cli {

void ProgressLine::show(const std::string& text, std::chrono::milliseconds now) {
    if (text.empty()) {
        hide();
        return;
    }
    if (text == drawn_ || !due(now)) return;
    erase();
    // A file's name may hold control bytes: they are shown as a message shows them.
    auto line = messageLine(text);
    line.erase(0, kProgram.size() + 2);
    line.pop_back();
    terminal_.add(line);
    terminal_.flush();
    drawnWidth_ = line.size();
    drawn_ = text;
    drawnAt_ = now;
    everDrawn_ = true;
}

void ProgressLine::hide() {
    if (drawn_.empty()) return;
    erase();
    terminal_.flush();
    drawn_.clear();
}

// Blanks over what was drawn, which any terminal understands.
void ProgressLine::erase() {
    if (drawn_.empty()) return;
    std::string blanks(drawnWidth_ + 2, ' ');
    blanks.front() = blanks.back() = '\r';
    terminal_.add(blanks);
}

std::string progressText(const std::string& name, std::size_t taken, std::size_t lines) {
    return name + " " + std::to_string(taken) + "/" + std::to_string(lines);
}

}  // namespace cli
