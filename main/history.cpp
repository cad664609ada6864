/*
 * Moves one position through a bounded list; the slot past its end stands for the unsent draft.
 */
#include "main/history.hpp"

#include "rcon/history.hpp"

void CommandHistory::add(const std::string& command) {
    const bool repeated = !commands_.empty() && commands_.back() == command;
    if (rcon::keptInHistory(command) && !repeated) {
        commands_.push_back(command);
        if (commands_.size() > kMaxCommands) commands_.pop_front();
    }
    // Runs even for a command that wasn't stored, so every add ends the walk.
    position_ = commands_.size();
    draft_.clear();
}

bool CommandHistory::previous(const std::string& typed, std::string& shown) {
    if (position_ == 0) return false;
    // Saved only on the first step back; edits to a recalled command are dropped.
    if (position_ == commands_.size()) draft_ = typed;
    shown = commands_[--position_];
    return true;
}

bool CommandHistory::next(std::string& shown) {
    if (position_ >= commands_.size()) return false;
    ++position_;
    shown = position_ == commands_.size() ? draft_ : commands_[position_];
    return true;
}
