// A run's next line as the machine wants it, read by a front-end: the line, or the end of
// the run with what stopped its reading. The reader is the front-end's; this only turns
// what it gives into the machine's events.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "rcon/exchange.hpp"
#include "rcon/request.hpp"

namespace rcon {

// `next(line)` reads the next line (false: none now); `LineTooLong` is the reader's error
// for a line past its limit(). Nothing when `next` gave no line: the run's end, or a line
// yet to come.
template <class LineTooLong, class Next>
std::optional<Event> readRunLine(RunId run, RequestId id, const std::string& file, Next&& next) {
    std::string line;
    try {
        if (next(line)) return Line{run, std::move(line), id};
        return std::nullopt;
    } catch (const LineTooLong& error) {
        return RunEnded{run, Failure{.kind = FailureKind::LineTooLong,
                                     .count = error.limit(),
                                     .limit = kMaxRequestText}};
    } catch (const std::exception& error) {
        return RunEnded{
            run, Failure{.kind = FailureKind::FileUnreadable, .file = file, .error = error.what()}};
    }
}

}  // namespace rcon
