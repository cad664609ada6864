/*
 * Runs countConfigLines over a table of cases, each building its own path in a fresh temporary
 * folder and naming the count, or nullopt, to expect.
 */
#include "files/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "files/tests/temp_dir.hpp"
#include "rcon/tests/case_name.hpp"

namespace {

struct CountCase {
    const char* name;
    // Makes the path to count in the folder.
    std::function<std::string(const TempDir&)> make;
    std::optional<std::size_t> lines;
};

// The bytes are captured by value, since the returned function runs later, when the test has its
// folder.
std::function<std::string(const TempDir&)> fileOf(std::string bytes) {
    return [bytes](const TempDir& dir) { return dir.write("run.cfg", bytes); };
}

// In the first case 0x1A at a line start ends the file, so a, b and c give 3; the literal is split
// lest the d join the hex escape. The over-long line has 65537 bytes, and the line counted before
// it is dropped too.
const CountCase kCounts[] = {
    {"by the line rules",
     fileOf("a\r\nb\nc\n\x1A"
            "d\n"),
     3},
    {"last line without its end", fileOf("a\nb"), 2},
    {"empty", fileOf(""), 0},
    {"line past the limit", fileOf("a\n" + std::string(files::kMaxConfigLineBytes + 1, 'x')),
     std::nullopt},
    {"missing", [](const TempDir& dir) { return dir / "missing.cfg"; }, std::nullopt},
    {"directory", [](const TempDir& dir) { return dir.str(); }, std::nullopt},
    // No writer: opened to read it as a plain file would wait for one.
    {"fifo",
     [](const TempDir& dir) {
         const auto path = dir / "run.fifo";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
     },
     std::nullopt},
};

class Count : public testing::TestWithParam<CountCase> {};

TEST_P(Count, OnlyARegularFileReadToItsEnd) {
    const TempDir dir;
    EXPECT_EQ(files::countConfigLines(GetParam().make(dir)), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, Count, testing::ValuesIn(kCounts), CaseName{});

}  // namespace
