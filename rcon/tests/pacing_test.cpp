#include "rcon/pacing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "case_name.hpp"
#include "server_record_print.hpp"

namespace {

using namespace rcon;
using std::chrono::milliseconds;

constexpr std::int64_t kEpoch = 1700000000;

Now at(std::int64_t ms) {
    return Now{milliseconds(ms), kEpoch + ms / 1000};
}

// A request leaves as the machine sends one: asked first whether it is a probe.
struct Request {};
// The status query leaves.
struct Query {};
// The status query found no room in the socket.
struct Blocked {};
// The latest request was accepted; if it was a resend, the refusal before it was the rate.
struct Accepted {};
// The latest request was refused; the next one is its resend.
struct Refused {};
struct Status {
    ServerKind kind;
};
struct Recall {
    ServerRecord record;
};
// A later run: a new pace recalls what this one kept.
struct LaterRun {};
// Not inputs: when the next request (or the status query) may go, never held when empty.
struct Waits {
    std::optional<std::int64_t> until;
    bool query = false;
};
struct QueryDue {
    bool due = false;
};
struct Kept {
    std::optional<ServerRecord> record;
};
using Input = std::variant<Request, Query, Blocked, Accepted, Refused, Status, Recall, LaterRun,
                           Waits, QueryDue, Kept>;

struct Step {
    std::int64_t ms;
    Input in;
};
using Steps = std::vector<Step>;

Steps operator+(Steps first, const Steps& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

struct Table {
    const char* name;
    Steps steps;
};

void PrintTo(const Table& table, std::ostream* os) {
    *os << table.name;
}

class Paces : public testing::TestWithParam<Table> {};

TEST_P(Paces, AsWritten) {
    Pace pace;
    // The latest request, as the machine keeps it.
    milliseconds sentAt{0};
    bool probe = false;
    std::optional<milliseconds> refusedAt;
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i + 1 << " at " << steps[i].ms << " ms");
        const auto now = at(steps[i].ms);
        std::visit(
            [&](const auto& in) {
                using In = std::decay_t<decltype(in)>;
                if constexpr (std::is_same_v<In, Request>) {
                    probe = pace.probe(now.steady);
                    pace.requestSent(now.steady);
                    sentAt = now.steady;
                } else if constexpr (std::is_same_v<In, Query>) {
                    pace.querySent(now.steady);
                } else if constexpr (std::is_same_v<In, Blocked>) {
                    pace.queryBlocked();
                } else if constexpr (std::is_same_v<In, Accepted>) {
                    if (refusedAt) pace.rateRefused(*refusedAt, now.steady);
                    pace.accepted(sentAt, probe && !refusedAt);
                    refusedAt.reset();
                } else if constexpr (std::is_same_v<In, Refused>) {
                    refusedAt = sentAt;
                } else if constexpr (std::is_same_v<In, Status>) {
                    pace.statusAnswered(in.kind);
                } else if constexpr (std::is_same_v<In, Recall>) {
                    pace.recall(in.record, now);
                } else if constexpr (std::is_same_v<In, LaterRun>) {
                    const auto kept = pace.record(now);
                    pace = Pace{};
                    if (kept) pace.recall(*kept, now);
                } else if constexpr (std::is_same_v<In, Waits>) {
                    const auto expected =
                        in.until ? std::optional(milliseconds(*in.until)) : std::nullopt;
                    EXPECT_EQ(pace.heldBackUntil(now.steady, in.query), expected);
                } else if constexpr (std::is_same_v<In, QueryDue>) {
                    EXPECT_EQ(pace.queryDue(now.steady), in.due);
                } else if constexpr (std::is_same_v<In, Kept>) {
                    EXPECT_EQ(pace.record(now), in.record);
                }
            },
            steps[i].in);
    }
}

// `count` requests, `everyMs` apart from `ms`, each accepted.
Steps accepted(int count, std::int64_t ms, std::int64_t everyMs = 1) {
    Steps steps;
    for (int i = 0; i < count; ++i, ms += everyMs) {
        steps.push_back({ms, Request{}});
        steps.push_back({ms, Accepted{}});
    }
    return steps;
}

// A server known not to be FTE's, whose sixth request in a window is refused at `ms` + 5 and
// accepted on the resend past the window, at `ms` + 1105: five a window, the next try of six
// a probe interval later.
Steps learnedFive(std::int64_t ms) {
    return Steps{{ms, Status{ServerKind::NotFte}}} + accepted(5, ms) +
           Steps{
               {ms + 5, Request{}},
               {ms + 5, Refused{}},
               {ms + 1105, Request{}},
               {ms + 1105, Accepted{}},
           };
}

// `count` packets by the wall clock, a millisecond apart, the first `agoMs` before the second
// that begins at 0 ms.
ServerRecord recorded(ServerKind kind, int count, std::int64_t agoMs) {
    ServerRecord record{kind, {}};
    for (int i = 0; i < count; ++i) record.packets.push_back(kEpoch * 1000 - agoMs + i);
    return record;
}

// A packet sent at `sentMs` as kept at `nowMs`: as late as the wall clock's second allows.
std::int64_t wall(std::int64_t sentMs, std::int64_t nowMs) {
    return (kEpoch + nowMs / 1000) * 1000 + 999 - (nowMs - sentMs);
}

const Table kFteWindow[] = {
    {"UnknownTakesTwelveIn30Seconds", accepted(12, 0) +
                                          Steps{
                                              {11, Waits{30'000}},
                                              {11, Waits{30'000, true}},
                                              {29'999, Waits{30'000}},
                                              {30'000, Waits{}},
                                          }},
    {"AnswerNotFteEndsTheWait",
     accepted(12, 0) + Steps{{11, Status{ServerKind::NotFte}}, {11, Waits{}}}},
    {"QueryIsDueWithRoomForItAndItsRequest", accepted(9, 0) +
                                                 Steps{
                                                     {8, QueryDue{false}},
                                                     {9, Request{}},
                                                     {9, QueryDue{true}},
                                                     // The first packet leaves the window.
                                                     {29'999, QueryDue{true}},
                                                     {30'000, QueryDue{false}},
                                                     {30'000, Request{}},
                                                     {30'000, QueryDue{true}},
                                                     {30'000, Query{}},
                                                     {30'000, QueryDue{false}},
                                                     {30'000, Blocked{}},
                                                     {30'000, QueryDue{true}},
                                                 }},
};
INSTANTIATE_TEST_SUITE_P(FteWindow, Paces, testing::ValuesIn(kFteWindow), CaseName{});

const Table kRateLimit[] = {
    {"NeverRefusedIsNeverHeld",
     Steps{{0, Status{ServerKind::NotFte}}} + accepted(40, 0) + Steps{{39, Waits{}}}},
    {"RefusalLearnsTheRateOfTheWindowBeforeIt",
     learnedFive(0) + accepted(4, 1106) +
         Steps{
             {1110, Waits{2155}},
             // The status query is no rcon request.
             {1110, Waits{std::nullopt, true}},
             {2154, Waits{2155}},
             // One rate window after the first of the five it is out of the window.
             {2155, Waits{}},
         }},
    {"AcceptedExactlyOneRateWindowBeforeTheRefusalIsNotCounted",
     Steps{{0, Status{ServerKind::NotFte}}} + accepted(1, 0) + accepted(1, 1000) +
         Steps{
             {1050, Request{}},
             {1050, Refused{}},
             {2150, Request{}},
             {2150, Accepted{}},
             // One a window, as accepted at 1000: the one at 0 was a window before the refusal.
             {2151, Waits{3200}},
         }},
    {"LaterRefusalLowersTheRate", learnedFive(0) + accepted(3, 5000) +
                                      Steps{
                                          {5003, Request{}},
                                          {5003, Refused{}},
                                          {6103, Request{}},
                                          {6103, Accepted{}},
                                      } +
                                      accepted(2, 6104) + Steps{{6106, Waits{7153}}}},
    // The next try of six is due at 61105: then a sixth goes with five in the window.
    {"AcceptedProbeRaisesTheRate", learnedFive(0) + accepted(5, 60'500, 100) +
                                       Steps{{61'104, Waits{61'550}}, {61'105, Waits{}}} +
                                       accepted(1, 61'105) +
                                       // Six a window now: the next waits for the first of the six.
                                       Steps{{61'200, Waits{61'550}}}},
    // The try at 61110 is refused, and the limit is tried again after twice the interval.
    {"RefusedProbeDoublesTheInterval", learnedFive(0) + accepted(5, 61'105) +
                                           Steps{
                                               {61'110, Waits{}},
                                               {61'110, Request{}},
                                               {61'110, Refused{}},
                                               {62'210, Request{}},
                                               {62'210, Accepted{}},
                                           } +
                                           accepted(5, 122'210) + Steps{{122'215, Waits{123'260}}} +
                                           accepted(5, 182'210) + Steps{{182'215, Waits{}}}},
};
INSTANTIATE_TEST_SUITE_P(RateLimit, Paces, testing::ValuesIn(kRateLimit), CaseName{});

const Table kEarlierRuns[] = {
    {"KeptAreThePacketsSentHereByTheWallClock",
     {
         {0, Recall{recorded(ServerKind::Fte, 3, 5000)}},
         {0, Kept{}},
         {100, Request{}},
         {1'500, Query{}},
         {2'000, Kept{ServerRecord{ServerKind::Fte, {wall(100, 2'000), wall(1'500, 2'000)}}}},
     }},
    // Kept at 5000 as sent at 999 by the wall clock, the first packet counts until 30999.
    {"ALaterRunCountsThePacketsOfThisOne", accepted(12, 0) +
                                               Steps{
                                                   {5'000, LaterRun{}},
                                                   {5'000, Waits{30'999}},
                                                   // What it recalled it does not keep again.
                                                   {5'000, Kept{}},
                                               }},
    {"APacketFromTheFutureCountsAsSentNow",
     {
         {0, Recall{recorded(ServerKind::Unknown, 11, -3'600'000)}},
         {500, Request{}},
         {500, Waits{30'000}},
         {500, Kept{ServerRecord{ServerKind::Unknown, {wall(500, 500)}}}},
         {600, LaterRun{}},
         {600, Waits{}},
     }},
    {"APacketAWindowBeforeTheSecondCountsNot",
     {
         {0, Recall{recorded(ServerKind::Unknown, 12, 30'000)}},
         {0, Waits{}},
         {0, Request{}},
         {0, Waits{1}},
     }},
    {"FteRecalledIsNotAsked",
     {{0, Recall{recorded(ServerKind::Fte, 10, 5000)}}, {0, QueryDue{false}}}},
    {"NotFteRecalledIsAskedAgainAndNotHeld",
     {
         {0, Recall{recorded(ServerKind::NotFte, 12, 5000)}},
         {0, QueryDue{true}},
         {0, Waits{}},
         {0, Kept{}},
     }},
};
INSTANTIATE_TEST_SUITE_P(EarlierRuns, Paces, testing::ValuesIn(kEarlierRuns), CaseName{});

}  // namespace
