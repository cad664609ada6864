// How far a file run got, on one line of standard error when that is a terminal: the
// line is taken away before anything else is written there, and drawn again at most ten
// times a second, so it costs the run nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "cli/output.hpp"

namespace cli {

class ProgressLine {
  public:
    static constexpr std::chrono::milliseconds kRedraw{100};

    explicit ProgressLine(Output& terminal) : terminal_(terminal) {}

    // Draws `text` when it is due: at once when nothing was drawn yet, else a redraw
    // apart. Empty text takes the line away.
    void show(const std::string& text, std::chrono::milliseconds now);
    // Takes the line away, as before a message or reply lines.
    void hide();
    bool shown() const { return !drawn_.empty(); }
    bool due(std::chrono::milliseconds now) const {
        return !everDrawn_ || now - drawnAt_ >= kRedraw;
    }

  private:
    void erase();

    Output& terminal_;
    std::string drawn_;
    std::size_t drawnWidth_ = 0;
    std::chrono::milliseconds drawnAt_{0};
    bool everDrawn_ = false;
};

// "ktx.cfg 40/127"
std::string progressText(const std::string& name, std::size_t taken, std::size_t lines);

}  // namespace cli
