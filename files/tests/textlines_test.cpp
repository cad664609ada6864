/*
 * Pins down how TextLineReader splits bytes into lines and how opening and reading failures are
 * reported. One table of byte strings and expected lines is run twice, through an in-memory stream
 * and through a file path, both drained by readAll. The remaining tests cover moving a reader, the
 * line limit, the message for each errno, and real failures provoked in a temporary folder or, for
 * exhausted descriptors, in a child process.
 */
#include "files/textlines.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "files/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using files::InOutError;
using files::TextLineReader;

// Two copies over one stream would take lines from each other, so copying must not compile. Moves
// must be noexcept, which lets a reader change hands without a failure halfway.
static_assert(!std::is_copy_constructible_v<TextLineReader>);
static_assert(!std::is_copy_assignable_v<TextLineReader>);
static_assert(std::is_nothrow_move_constructible_v<TextLineReader>);
static_assert(std::is_nothrow_move_assignable_v<TextLineReader>);

// Drains the reader, then asks once more: a finished reader has to keep returning false and leave
// the line empty, not holding the last text.
std::vector<std::string> readAll(TextLineReader& reader) {
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line)) {
        lines.push_back(line);
    }
    // The end stays the end.
    EXPECT_FALSE(reader.next(line));
    EXPECT_TRUE(line.empty());
    return lines;
}

std::vector<std::string> readAll(const std::string& bytes) {
    // The const_cast is sound because mode "rb" doesn't write to the buffer. The stream reads the
    // caller's bytes in place, so they must outlive the reader, which is local here.
    std::FILE* stream = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (stream == nullptr) {
        ADD_FAILURE() << "cannot open an in-memory stream, errno " << errno;
        return {};
    }
    TextLineReader reader(stream);
    return readAll(reader);
}

// Puts a CR LF, or a lone CR, across every power-of-two offset from 4 KiB to
// 128 KiB, so a buffer of any of those sizes sees the CR as its last byte.
std::pair<std::string, std::vector<std::string>> acrossChunkBoundaries(bool withLineFeed) {
    std::string bytes;
    std::vector<std::string> lines;
    for (std::size_t boundary = 4096; boundary <= 128 * 1024; boundary *= 2) {
        // The run fills up to one byte before the boundary, so the CR lands at offset boundary -
        // 1. With CR LF, the first run is 4095 long and leaves 4097 bytes; the next is 8192 - 1 -
        // 4097 = 4094, putting its CR at 8191.
        const std::string run(boundary - 1 - bytes.size(), 'x');
        bytes += run + (withLineFeed ? "\r\n" : "\r");
        if (withLineFeed || lines.empty()) {
            lines.push_back(run);
        } else {
            // A lone CR is dropped without ending the line, so all the runs join into one expected
            // line.
            lines.back() += run;
        }
    }
    bytes += "end";
    if (withLineFeed) {
        lines.push_back("end");
    } else {
        lines.back() += "end";
    }
    return {bytes, lines};
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

// The rules the table fixes: LF ends a line, CR is dropped wherever it stands, and 0x1A ends the
// file only as the very first byte of a line. A CR before the mark already makes it a byte inside
// the line, so "abc\n\r\032def" gives "abc" and "\032def". A lone "\r" still yields one empty
// line, while an empty file yields none. The NUL case needs the s suffix, as a plain literal would
// be cut at its first NUL.
std::vector<Case> lineCases() {
    using namespace std::string_literals;
    // Longer than 128 KiB, the largest boundary tried above, so that the line has to be pieced
    // together from several reads.
    const std::string longLine(200'000, 'a');
    auto crlfAcross = acrossChunkBoundaries(true);
    auto loneCrAcross = acrossChunkBoundaries(false);
    return {
        {"Empty", "", {}},
        {"LineFeed", "one\ntwo\nthree", {"one", "two", "three"}},
        {"CrLf", "one\r\ntwo\r\nthree", {"one", "two", "three"}},
        {"MixedEnds", "one\r\ntwo\nthree\r\n", {"one", "two", "three"}},
        {"LoneCrInMiddle", "ab\rcd\nef", {"abcd", "ef"}},
        {"LoneCrAtEndOfFile", "ab\ncd\r", {"ab", "cd"}},
        {"OnlyLoneCr", "\r", {""}},
        {"LoneCrsBeforeCrLf", "a\r\r\r\nb", {"a", "b"}},
        {"LoneCrOnLastLine", "a\n\r", {"a", ""}},
        {"LfCr", "a\n\rb\n", {"a", "b"}},
        // \032 is 0x1A, in octal so that no following letter joins the escape.
        {"EofMarkAtFileStart", "\032abc\ndef\n", {}},
        {"EofMarkAtLineStart", "abc\n\032def\n", {"abc"}},
        {"EofMarkAfterCrLf", "abc\r\n\032", {"abc"}},
        {"EofMarkAfterLoneCrAtLineStart", "abc\n\r\032def", {"abc", "\032def"}},
        {"EofMarkInsideLine", "ab\032cd\n\032", {"ab\032cd"}},
        {"EofMarkAfterLoneCrInsideLine", "ab\r\032", {"ab\032"}},
        {"NoFinalLineEnd", "a\nb", {"a", "b"}},
        {"OneFinalLineEnd", "a\nb\n", {"a", "b"}},
        {"TwoFinalLineEnds", "a\nb\n\n", {"a", "b", ""}},
        {"TwoFinalCrLfs", "a\r\n\r\n", {"a", ""}},
        {"OnlyLineEnd", "\n", {""}},
        {"EmptyLinesInside", "\n\na\n\n", {"", "", "a", ""}},
        {"NulByte", "a\0b\n\0"s, {"a\0b"s, "\0"s}},
        {"HighBytes", "\x80\xFF\xC3\xA9\n", {"\x80\xFF\xC3\xA9"}},
        {"LongerThanAnyChunk", longLine + "\n" + longLine, {longLine, longLine}},
        {"CrLfAcrossChunkBoundaries", crlfAcross.first, crlfAcross.second},
        {"LoneCrAcrossChunkBoundaries", loneCrAcross.first, loneCrAcross.second},
        {"CrLastByteOfChunkAndFile", std::string(65535, 'x') + "\r", {std::string(65535, 'x')}},
    };
}

class TextLines : public testing::TestWithParam<Case> {};

TEST_P(TextLines, FromMemory) {
    EXPECT_EQ(readAll(GetParam().bytes), GetParam().lines);
}

// The same table through the path constructor, so a real file and a memory stream must split
// alike.
TEST_P(TextLines, FromFilePath) {
    const TempDir dir;
    TextLineReader reader(dir.write("lines.txt", GetParam().bytes));
    EXPECT_EQ(readAll(reader), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Files, TextLines, testing::ValuesIn(lineCases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// One line is taken before the move, so the second reader must carry on at "b": its position, and
// whatever was read ahead, has to move along.
TEST(TextLineReader, MovedReaderGoesOn) {
    const TempDir dir;
    TextLineReader first(dir.write("lines.txt", "a\nb\n"));
    std::string line;
    ASSERT_TRUE(first.next(line));
    TextLineReader second(std::move(first));
    ASSERT_TRUE(second.next(line));
    EXPECT_EQ(line, "b");
    EXPECT_FALSE(second.next(line));
}

// The 70000-byte line exceeds the limit of 65536 and throws. Afterwards the reader counts as
// finished: "after" is not delivered, so a caller that catches the error can't resume in the
// middle of the long line.
TEST(TextLineReader, LineBeyondTheLimitIsRefusedNotRead) {
    const TempDir dir;
    TextLineReader reader(dir.write("lines.txt", "ok\n" + std::string(70000, 'x') + "\nafter\n"));
    reader.setMaxLineBytes(65536);
    std::string line;
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "ok");
    EXPECT_THROW(reader.next(line), files::LineTooLong);
    EXPECT_FALSE(reader.next(line));
}

// A null stream, such as a failed fopen returns, is refused at construction and not at the first
// read.
TEST(TextLineReader, NullStreamIsRefused) {
    EXPECT_THROW(TextLineReader(static_cast<std::FILE*>(nullptr)), InOutError);
}

struct MessageCase {
    int errorNumber;
    const char* message;
};

// Several errno values share one message, while those without a text of their own show the number,
// as EISDIR does with 21. The exception must keep the exact errno even where the message is
// shared.
TEST(IoErrorMessage, ByCause) {
    const MessageCase cases[] = {
        {ENOENT, "File not found"},
        {ENOTDIR, "Invalid filename"},
        {ENAMETOOLONG, "Invalid filename"},
        {EMFILE, "Too many open files"},
        {ENFILE, "Too many open files"},
        {EACCES, "File access denied"},
        {EPERM, "File access denied"},
        {EISDIR, "I/O error 21"},
        {EIO, "I/O error 5"},
    };
    for (const MessageCase& c : cases) {
        EXPECT_EQ(files::ioErrorMessage(c.errorNumber), c.message) << "errno " << c.errorNumber;
        const InOutError error(c.errorNumber);
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(error.errorNumber(), c.errorNumber);
    }
}

// Opens `path` and returns the failure, or fails the test if there is none.
InOutError openFailure(const std::string& path) {
    try {
        TextLineReader reader(path);
    } catch (const InOutError& error) {
        return error;
    }
    ADD_FAILURE() << "opening " << path << " did not fail";
    // Reached only once the failure is recorded; it merely gives the caller a value to go on with.
    return InOutError(0);
}

TEST(OpenErrors, MissingFile) {
    const TempDir dir;
    EXPECT_FALSE(files::regularFileExists(dir / "missing.txt"));
    const InOutError error = openFailure(dir / "missing.txt");
    EXPECT_EQ(error.errorNumber(), ENOENT);
    EXPECT_STREQ(error.what(), "File not found");
}

// A plain file used as a folder makes the path impossible, which regularFileExists answers with
// false, as it does for a missing file, while opening reports ENOTDIR.
TEST(OpenErrors, PathThroughRegularFile) {
    const TempDir dir;
    const std::string notADirectory = dir.write("plain.txt", "x") + "/inside.txt";
    EXPECT_FALSE(files::regularFileExists(notADirectory));
    const InOutError error = openFailure(notADirectory);
    EXPECT_EQ(error.errorNumber(), ENOTDIR);
    EXPECT_STREQ(error.what(), "Invalid filename");
}

TEST(OpenErrors, NameTooLong) {
    const TempDir dir;
    // 300 bytes exceed the 255 that common file systems allow for one name.
    const InOutError error = openFailure(dir / std::string(300, 'n'));
    EXPECT_EQ(error.errorNumber(), ENAMETOOLONG);
    EXPECT_STREQ(error.what(), "Invalid filename");
}

// Opening a directory for reading succeeds, so the constructor doesn't throw and the error comes
// with the first read. Callers that must not get that far have to ask regularFileExists first.
TEST(OpenErrors, DirectoryFailsOnFirstRead) {
    const TempDir dir;
    EXPECT_FALSE(files::regularFileExists(dir.str()));
    TextLineReader reader(dir.str());
    std::string line;
    try {
        reader.next(line);
        FAIL() << "reading a directory did not fail";
    } catch (const InOutError& error) {
        EXPECT_EQ(error.errorNumber(), EISDIR);
        EXPECT_STREQ(error.what(), "I/O error 21");
    }
}

// Links are followed: one to a plain file counts as a regular file, and one whose target is
// missing is false, not an error.
TEST(OpenErrors, RegularFileExists) {
    const TempDir dir;
    EXPECT_TRUE(files::regularFileExists(dir.write("plain.txt", "")));
    const std::string link = dir / "link.txt";
    fs::create_symlink(dir / "plain.txt", link);
    EXPECT_TRUE(files::regularFileExists(link));
    fs::create_symlink(dir / "nowhere.txt", dir / "dangling.txt");
    EXPECT_FALSE(files::regularFileExists(dir / "dangling.txt"));
}

TEST(OpenErrors, NoPermission) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    const TempDir dir;
    const std::string file = dir.write("secret.txt", "x");
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    // Asking for a file's type needs search permission on its folder, not read permission on the
    // file, so this is true although opening fails.
    EXPECT_TRUE(files::regularFileExists(file));
    const InOutError error = openFailure(file);
    EXPECT_EQ(error.errorNumber(), EACCES);
    EXPECT_STREQ(error.what(), "File access denied");

    // stat itself denied: the question can't be answered, so it throws.
    ASSERT_EQ(chmod(dir.str().c_str(), 0), 0);
    try {
        files::regularFileExists(file);
        ADD_FAILURE() << "stat through a closed directory did not fail";
    } catch (const InOutError& error) {
        EXPECT_STREQ(error.what(), "File access denied");
    }
}

TEST(OpenErrors, TooManyOpenFiles) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors";
#endif
    const TempDir dir;
    const std::string file = dir.write("plain.txt", "x");
    // Exit codes by which the child tells its result, since a gtest failure recorded there would
    // not reach the parent.
    enum : int { kProvoked = 0, kCannotLimit = 10, kOpened = 11, kWrongError = 12 };

    // The limit is lowered in a child so this process keeps its descriptors.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A limit of 0 leaves open descriptors usable but makes each new one fail with EMFILE.
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) {
            _exit(kCannotLimit);
        }
        try {
            TextLineReader reader(file);
            // _exit skips destructors, so the child doesn't remove the temporary folder, which
            // still belongs to the parent.
            _exit(kOpened);
        } catch (const InOutError& error) {
            const bool right = (error.errorNumber() == EMFILE || error.errorNumber() == ENFILE) &&
                               std::string(error.what()) == "Too many open files";
            _exit(right ? kProvoked : kWrongError);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    // If the limit couldn't be set or didn't bite, nothing was tested, so the test is skipped. A
    // wrong error still fails below, and a child killed by a signal has failed above.
    if (WEXITSTATUS(status) == kCannotLimit || WEXITSTATUS(status) == kOpened) {
        GTEST_SKIP() << "cannot run out of descriptors here";
    }
    EXPECT_EQ(WEXITSTATUS(status), kProvoked);
}

}  // namespace
