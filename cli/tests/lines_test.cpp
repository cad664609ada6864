/*
 * Checks the line readers behind the command input: a file read line by line, a shared buffer that
 * several cursors walk at their own pace, and a thread that collects lines from a descriptor.
 * Lines enter the buffer by a pull from an owned source or by push(), and leave through cursors,
 * each with its own position. A false next() has two meanings, no line yet or the end, and
 * waiting() tells them apart. The pipe test joins the parts: wait for the wake descriptor, take
 * into the buffer, then read with a cursor.
 */
#include "cli/lines.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files/tests/temp_dir.hpp"

namespace {

std::vector<std::string> drain(cli::LineSource& source) {
    std::vector<std::string> lines;
    std::string line;
    while (source.next(line)) lines.push_back(line);
    return lines;
}

// A return is dropped even inside a line, so "tw\ro" reads as "two", and the byte 0x1A ends the
// text, so "after" is not returned. The literal is split after \x1A because the "af" of "after"
// would otherwise be read as more hex digits.
TEST(FileLines, TheTextLineRules) {
    TempDir dir;
    cli::FileLines lines(dir.write("x.cfg",
                                   "one\r\ntw\ro\nthree\n\x1A"
                                   "after\n"));
    EXPECT_EQ(drain(lines), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(SharedLines, EveryCursorReadsEveryLineOfOnePull) {
    TempDir dir;
    cli::SharedLines shared(std::make_unique<cli::FileLines>(dir.write("x.cfg", "a\nb\n")));
    cli::LinesCursor first(shared), second(shared);
    std::string line;
    ASSERT_TRUE(first.next(line));
    EXPECT_EQ(line, "a");
    EXPECT_EQ(drain(second), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(drain(first), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(first.waiting());
    EXPECT_TRUE(shared.ended());
}

TEST(SharedLines, PushedLinesWaitThenResume) {
    cli::SharedLines shared;
    cli::LinesCursor cursor(shared);
    std::string line;
    EXPECT_FALSE(cursor.next(line));
    EXPECT_TRUE(cursor.waiting());
    // After a push the cursor is resumed before it is read again; the same holds for finish().
    shared.push("status");
    cursor.resume();
    EXPECT_EQ(drain(cursor), std::vector<std::string>{"status"});
    EXPECT_TRUE(cursor.waiting());
    shared.finish();
    cursor.resume();
    EXPECT_FALSE(cursor.next(line));
    EXPECT_FALSE(cursor.waiting());
}

TEST(SharedLines, DroppedLinesKeepTheIndexes) {
    cli::SharedLines shared;
    for (const auto* text : {"a", "b", "c"}) shared.push(text);
    // Indexes 0 and 1 go, yet size() stays 3 and "c" is still found at 2, so positions held by
    // cursors remain valid.
    shared.dropBefore(2);
    EXPECT_EQ(shared.size(), 3u);
    std::string line;
    EXPECT_EQ(shared.get(2, line), cli::SharedLines::Got::Line);
    EXPECT_EQ(line, "c");
}

class FailingSource : public cli::LineSource {
  public:
    bool next(std::string& line) override {
        if (given_++ == 0) {
            line = "first";
            return true;
        }
        throw files::InOutError(EIO);
    }

  private:
    int given_ = 0;
};

TEST(SharedLines, ReadErrorReachesEveryCursor) {
    cli::SharedLines shared(std::make_unique<FailingSource>());
    cli::LinesCursor first(shared), second(shared);
    std::string line;
    ASSERT_TRUE(first.next(line));
    EXPECT_THROW(first.next(line), files::InOutError);
    EXPECT_TRUE(shared.failed());
    ASSERT_TRUE(second.next(line));
    EXPECT_EQ(line, "first");
    EXPECT_THROW(second.next(line), files::InOutError);
}

// Waits (bounded) until the thread has said something.
bool wakes(const cli::InputThread& input) {
    // poll() gives 1 when the descriptor is ready, 0 after 5 seconds and -1 on failure, so a stuck
    // thread fails the test instead of hanging it.
    pollfd ready{input.wakeFd(), POLLIN, 0};
    return ::poll(&ready, 1, 5000) == 1;
}

TEST(InputThread, LinesAsTheyArriveThenTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    cli::InputThread input(fds[0]);
    ::close(fds[0]);
    cli::SharedLines shared;
    // The ten bytes hold one whole line and the start of another; "us" must be held back until
    // "ers\n" completes it.
    ASSERT_EQ(::write(fds[1], "status\r\nus", 10), 10);
    ASSERT_TRUE(wakes(input));
    input.takeInto(shared);
    EXPECT_EQ(shared.size(), 1u);
    EXPECT_FALSE(shared.ended());
    ASSERT_EQ(::write(fds[1], "ers\n", 4), 4);
    ::close(fds[1]);
    // The last line and the end may come with separate wakes, so this takes until the end is seen.
    while (!shared.ended()) {
        ASSERT_TRUE(wakes(input));
        input.takeInto(shared);
    }
    cli::LinesCursor cursor(shared);
    EXPECT_EQ(drain(cursor), (std::vector<std::string>{"status", "users"}));
}

}  // namespace
