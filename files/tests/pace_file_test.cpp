// The file runs in a row share for FTE's limit, in a folder of the test's own.
#include "files/pace_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/tests/temp_dir.hpp"
#include "rcon/tests/case_name.hpp"

namespace rcon {
void PrintTo(const ServerRecord& record, std::ostream* os) {
    *os << "{kind " << static_cast<int>(record.kind) << ",";
    for (const auto at : record.packets) *os << " " << at;
    *os << "}";
}
}  // namespace rcon

namespace {

using files::PaceRecords;
using rcon::ServerKind;

constexpr std::int64_t kNow = 1'700'000'000'000;
const rcon::Address kServer{0x7F000001, 27500};
const rcon::Address kOther{0x0A000002, 28000};

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class PaceFileIn : public testing::Test {
  protected:
    std::string path() const { return (dir.path() / "state/telvo/fte-pace").string(); }
    TempDir dir;
    files::PaceFile file{path()};
};

TEST_F(PaceFileIn, WhatIsAddedIsReadBackOnlyTheUsers) {
    const PaceRecords records{
        {kServer, {ServerKind::Fte, {kNow - 20'000, kNow - 10}}},
        {kOther, {ServerKind::NotFte, {kNow - 5}}},
        {{0x7F000001, 27501}, {ServerKind::Unknown, {kNow}}},
    };
    file.add(records, kNow);
    EXPECT_EQ(file.read(kNow), records);
    EXPECT_EQ(modeOf(path()), 0600u);
    EXPECT_EQ(modeOf(dir.path() / "state/telvo"), 0700u);
}

// 10,000 servers at FTE's limit: about 2 MB, every line read back.
TEST_F(PaceFileIn, FleetAtTheLimitIsReadBackWhole) {
    PaceRecords records;
    for (std::uint32_t i = 0; i < 10'000; ++i) {
        auto& record = records[{0x0A000000 + i, static_cast<std::uint16_t>(27500 + i % 8)}];
        record.kind = ServerKind::Unknown;
        for (std::size_t k = 0; k < rcon::kFteRequestsPerWindow; ++k)
            record.packets.push_back(kNow - 29'000 + static_cast<std::int64_t>(k));
    }
    file.add(records, kNow);
    EXPECT_EQ(file.read(kNow), records);
}

TEST_F(PaceFileIn, MissingFileHoldsNothing) {
    EXPECT_EQ(file.read(kNow), PaceRecords{});
}

TEST_F(PaceFileIn, FifoInItsPlaceIsNeitherWaitedOnNorWritten) {
    std::filesystem::create_directories(dir.path() / "state/telvo");
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    file.add({{kServer, {ServerKind::Fte, {kNow}}}}, kNow);
    EXPECT_EQ(file.read(kNow), PaceRecords{});
}

// Another run wrote between this run's read and its end: both are kept, and a kind this
// run learned replaces the one before, while one it did not learn leaves it.
TEST_F(PaceFileIn, SecondWritersEntriesAreMerged) {
    file.add(
        {{kServer, {ServerKind::Fte, {kNow - 900}}}, {kOther, {ServerKind::Fte, {kNow - 800}}}},
        kNow - 500);
    file.add({{kServer, {ServerKind::Unknown, {kNow - 700}}},
              {kOther, {ServerKind::NotFte, {kNow - 600}}}},
             kNow);
    EXPECT_EQ(file.read(kNow), (PaceRecords{
                                   {kServer, {ServerKind::Fte, {kNow - 900, kNow - 700}}},
                                   {kOther, {ServerKind::NotFte, {kNow - 800, kNow - 600}}},
                               }));
}

TEST_F(PaceFileIn, ServersWithNothingLeftAreDropped) {
    file.add({{kServer, {ServerKind::Fte, {kNow - 40'000}}}, {kOther, {ServerKind::Fte, {kNow}}}},
             kNow - 20'000);
    file.add({}, kNow);
    std::ifstream stream(path());
    const std::string text(std::istreambuf_iterator<char>(stream), {});
    EXPECT_EQ(text, "10.0.0.2:28000 fte " + std::to_string(kNow) + "\n");
}

struct AgeCase {
    const char* name;
    std::int64_t ageMs;
    bool kept;
};

// A packet timed after now was sent before the clock went back: it may have left just now.
const AgeCase kAges[] = {
    {"just sent", 0, true},
    {"last of the window", 29'999, true},
    {"window over", 30'000, false},
    {"long ago", 86'400'000, false},
    {"clock went back a little", -999, true},
    {"clock went back a window", -30'000, true},
    {"clock went back 2 min", -120'000, true},
    {"clock went back a day", -86'400'000, true},
};

class Ages : public PaceFileIn, public testing::WithParamInterface<AgeCase> {};

// Kept as written where the file is read and where it is written, alongside this run's.
TEST_P(Ages, OnlyTheWindowCountsAndALaterTimeIsNow) {
    const auto& c = GetParam();
    const PaceRecords record{{kServer, {ServerKind::Fte, {kNow - c.ageMs}}}};
    EXPECT_EQ(files::pruned(record, kNow), c.kept ? record : PaceRecords{});
    file.add(record, kNow - 1);
    file.add({{kOther, {ServerKind::Fte, {kNow}}}}, kNow);
    auto expected = c.kept ? record : PaceRecords{};
    expected[kOther] = {ServerKind::Fte, {kNow}};
    EXPECT_EQ(file.read(kNow), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ages, testing::ValuesIn(kAges), CaseName{});

// The latest are those furthest ahead: with the clock set back, an earlier run's twelve
// stay whole ahead of this run's.
TEST(Pace, OnlyTheLatestOfAServerAreKept) {
    std::vector<std::int64_t> times;
    for (std::int64_t i = 8; i > 0; --i) times.push_back(kNow - i);
    for (std::int64_t i = 0; i < 12; ++i) times.push_back(kNow + 120'000 + i);
    const auto kept = files::pruned({{kServer, {ServerKind::Fte, times}}}, kNow);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.at(kServer).packets,
              std::vector<std::int64_t>(times.end() - rcon::kFteRequestsPerWindow, times.end()));
}

TEST(PaceText, OneLineAServerInTheFormItIsReadIn) {
    const PaceRecords records{
        {kServer, {ServerKind::Fte, {kNow - 7, kNow}}},
        {kOther, {ServerKind::NotFte, {5}}},
        {{0, 1}, {ServerKind::Unknown, {}}},
    };
    const auto text = files::formatPace(records);
    EXPECT_EQ(text,
              "0.0.0.0:1 unknown\n10.0.0.2:28000 other 5\n127.0.0.1:27500 fte 1699999999993 "
              "1700000000000\n");
    EXPECT_EQ(files::parsePace(text), records);
}

struct LineCase {
    const char* name;
    std::string line;
};

const LineCase kUnreadable[] = {
    {"words", "not a line at all"},
    {"no port", "127.0.0.1 fte 1"},
    {"port zero", "127.0.0.1:0 fte 1"},
    {"port too big", "127.0.0.1:65536 fte 1"},
    {"host name", "localhost:27500 fte 1"},
    {"short address", "127.1:27500 fte 1"},
    {"five parts", "1.2.3.4.5:27500 fte 1"},
    {"empty part", "127..0.1:27500 fte 1"},
    {"part too big", "256.0.0.1:27500 fte 1"},
    {"leading zero", "127.0.0.01:27500 fte 1"},
    {"port leading zero", "127.0.0.1:027500 fte 1"},
    {"port signed", "127.0.0.1:+27500 fte 1"},
    {"no address", "255.255.255.255:27500 fte 1"},
    {"unknown kind", "127.0.0.1:27500 mvdsv 1"},
    {"no kind", "127.0.0.1:27500"},
    {"time not a number", "127.0.0.1:27500 fte 12x"},
    {"time too big", "127.0.0.1:27500 fte 99999999999999999999"},
    {"bytes", std::string("127.0.0.1:27500 fte \0 1", 23)},
};

class Unreadable : public testing::TestWithParam<LineCase> {};

TEST_P(Unreadable, LineIsSkippedTheRestRead) {
    const auto text = "10.0.0.2:28000 other 5\n" + GetParam().line + "\n127.0.0.1:27501 fte 7\r\n";
    EXPECT_EQ(files::parsePace(text), (PaceRecords{
                                          {kOther, {ServerKind::NotFte, {5}}},
                                          {{0x7F000001, 27501}, {ServerKind::Fte, {7}}},
                                      }));
}

INSTANTIATE_TEST_SUITE_P(Cases, Unreadable, testing::ValuesIn(kUnreadable), CaseName{});

struct PathCase {
    const char* name;
    std::optional<std::string> stateHome;
    std::optional<std::string> home;
    std::optional<std::string> path;
};

const PathCase kPaths[] = {
    {"state home", "/state", "/home/u", "/state/telvo/fte-pace"},
    {"home alone", {}, "/home/u", "/home/u/.local/state/telvo/fte-pace"},
    {"relative state home", "state", "/home/u", "/home/u/.local/state/telvo/fte-pace"},
    {"no home", {}, {}, std::nullopt},
};

class Paths : public testing::TestWithParam<PathCase> {};

TEST_P(Paths, StateFolderOrHome) {
    EXPECT_EQ(files::pacePath(GetParam().stateHome, GetParam().home), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Cases, Paths, testing::ValuesIn(kPaths), CaseName{});

// ---- The count every run shares

class LedgerIn : public PaceFileIn {};

// Two programs at once (two ledgers on one file, each in a thread of its own, as two
// processes would be): all they claim together is twelve in the window, never more.
TEST_F(LedgerIn, RunsAtOnceTogetherGetTwelve) {
    files::PaceLedger first(path());
    files::PaceLedger second(path());
    std::atomic<int> granted{0};
    const auto claimMany = [&](files::PaceLedger& ledger) {
        for (int i = 0; i < 50; ++i)
            if (ledger.claim(kServer, true, kNow + i).granted) ++granted;
    };
    std::thread one(claimMany, std::ref(first));
    std::thread two(claimMany, std::ref(second));
    one.join();
    two.join();
    EXPECT_EQ(granted.load(), static_cast<int>(rcon::kFteRequestsPerWindow));
    // A run that starts later counts them too, and one past the window may send again.
    files::PaceLedger later(path());
    EXPECT_FALSE(later.claim(kServer, true, kNow + 100).granted);
    const auto claim = later.claim(kServer, true, kNow + rcon::kFteWindow.count() + 1);
    EXPECT_TRUE(claim.granted);
    EXPECT_EQ(modeOf(path()), 0600u);
}

TEST_F(LedgerIn, AnotherKindIsNotCapped) {
    files::PaceLedger first(path());
    files::PaceLedger second(path());
    first.learned(kServer, ServerKind::NotFte);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(second.claim(kServer, true, kNow + i).granted) << i;
}

TEST_F(LedgerIn, BlockIsKeptForEveryRunUntilItLapses) {
    files::PaceLedger first(path());
    first.blocked(kServer, kNow + 1000);
    files::PaceLedger second(path());
    const auto claim = second.claim(kServer, true, kNow);
    EXPECT_FALSE(claim.granted);
    EXPECT_EQ(claim.record.blockedUntil, kNow + 1000);
    EXPECT_EQ(claim.record.kind, ServerKind::Fte);
    EXPECT_TRUE(second.claim(kServer, true, kNow + 1000).granted);
}

// A fleet's file grows with a line a packet and is written anew with what still counts;
// a run that read it before reads it whole again, and its count holds.
TEST_F(LedgerIn, LongFileIsWrittenAnewAndOthersCountOn) {
    files::PaceLedger fleet(path());
    files::PaceLedger other(path());
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(other.claim(kServer, true, kNow + i).granted);
    for (std::uint32_t i = 0; i < 20'000; ++i)
        fleet.claim({0x0A000000 + i, 27500}, true, kNow + 10);
    std::ifstream file(path());
    std::string head;
    std::getline(file, head);
    EXPECT_TRUE(head.starts_with("telvo-pace ")) << head;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(other.claim(kServer, true, kNow + 20 + i).granted);
    EXPECT_FALSE(other.claim(kServer, true, kNow + 30).granted);
    EXPECT_FALSE(fleet.claim(kServer, true, kNow + 30).granted);
}

bool lockFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

// A fleet's run keeps the lock from its first claim to its flush and then writes all it
// added in one go: the others wait meanwhile, and count all of it after.
TEST_F(LedgerIn, WritesTogetherHoldTheLockUntilFlushed) {
    files::PaceLedger window(path());
    {
        files::PaceLedger fleet(path(), files::PaceLedger::Writes::Together);
        for (int i = 0; i < 11; ++i) EXPECT_TRUE(fleet.claim(kServer, true, kNow + i).granted);
        EXPECT_FALSE(lockFree(path()));
        fleet.flush();
        EXPECT_TRUE(lockFree(path()));
        EXPECT_TRUE(window.claim(kServer, true, kNow + 20).granted);
        EXPECT_FALSE(fleet.claim(kServer, true, kNow + 21).granted);
        fleet.learned(kOther, ServerKind::NotFte);
        fleet.blocked(kServer, kNow + 1000);
        EXPECT_FALSE(lockFree(path()));
    }
    // What was added since the last flush is written as the ledger goes.
    EXPECT_TRUE(lockFree(path()));
    files::PaceLedger later(path());
    const auto blocked = later.claim(kServer, false, kNow + 30);
    EXPECT_FALSE(blocked.granted);
    EXPECT_EQ(blocked.record.packets.size(), 12u);
    EXPECT_EQ(blocked.record.blockedUntil, kNow + 1000);
    EXPECT_EQ(later.claim(kOther, true, kNow + 30).record.kind, ServerKind::NotFte);
}

// Written together, a long file is still written anew once it is let go.
TEST_F(LedgerIn, LongFileWrittenTogetherIsWrittenAnew) {
    files::PaceLedger fleet(path(), files::PaceLedger::Writes::Together);
    for (std::uint32_t i = 0; i < 20'000; ++i) {
        fleet.claim({0x0A000000 + i, 27500}, true, kNow);
        if (i % 1000 == 999) fleet.flush();
    }
    std::ifstream text(path());
    std::string head;
    std::getline(text, head);
    EXPECT_TRUE(head.starts_with("telvo-pace ")) << head;
    EXPECT_EQ(file.read(kNow).size(), 20'000u);
}

TEST(Ledger, WithoutAFileTheCountIsThisRunsAlone) {
    files::PaceLedger ledger(std::nullopt);
    for (std::size_t i = 0; i < rcon::kFteRequestsPerWindow; ++i)
        EXPECT_TRUE(ledger.claim(kServer, true, kNow).granted);
    EXPECT_FALSE(ledger.claim(kServer, true, kNow).granted);
}

TEST(PaceText, BlockHasALineOfItsOwn) {
    const PaceRecords records{{kServer, {ServerKind::Fte, {kNow}, kNow + 86'400'000}}};
    const auto text = files::formatPace(records);
    EXPECT_EQ(text, "127.0.0.1:27500 blocked " + std::to_string(kNow + 86'400'000) +
                        "\n127.0.0.1:27500 fte " + std::to_string(kNow) + "\n");
    EXPECT_EQ(files::parsePace(text), records);
    EXPECT_EQ(files::pruned(records, kNow + 86'400'000), PaceRecords{});
}

}  // namespace
