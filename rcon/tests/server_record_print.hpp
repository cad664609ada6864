#pragma once

#include <ostream>

#include "rcon/pacing.hpp"

namespace rcon {

// Readable failures: a record by its kind and times.
inline void PrintTo(const ServerRecord& record, std::ostream* os) {
    *os << "ServerRecord{kind " << static_cast<int>(record.kind) << ", packets";
    for (const auto at : record.packets) *os << " " << at;
    *os << "}";
}

}  // namespace rcon
