// One function per figure; each returns its rows and the notes that explain them.
#pragma once

#include <string>

#include "bench/common.hpp"

namespace bench {

// A config file through File.. to a real mvdsv: unlimited, and at its default rate limit.
Report figureFileToMvdsv();
Report figureReplyIntake();
Report figureGrowth();
// The child side of the memory figure: fills one kind of pane, prints what it cost.
int memoryChild(const std::string& kind);
Report figureMemory();
Report figureStartup(const std::string& telvo, const std::string& bare);
Report figureBurst();
Report figureFlood();
// Completion: a lookup in the command box, and the lists' arrival from a real mvdsv.
Report figureCompletion();
// Completion's names: a flood of them kept within bounds, the popup after a new prefix.
Report figureNames();

// telvo_cli_bench: telvo-rcon -f to a real mvdsv; `figures` holds the letters wanted (c, d, e).
Report figureRconToMvdsv(const std::string& rcon, const std::string& figures);

}  // namespace bench
