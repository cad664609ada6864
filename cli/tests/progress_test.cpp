#include "cli/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using std::chrono::milliseconds;

std::string drained(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// Drawn at once, then at most every 100 ms, and erased with blanks any terminal takes.
TEST(ProgressLine, DrawnAtItsPaceAndErased) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    cli::Output terminal(fds[1]);
    cli::ProgressLine line(terminal);

    line.show(cli::progressText("ktx.cfg", 1, 127), milliseconds(1000));
    EXPECT_EQ(drained(fds[0]), "ktx.cfg 1/127");
    line.show(cli::progressText("ktx.cfg", 2, 127), milliseconds(1050));
    EXPECT_EQ(drained(fds[0]), "");
    line.show(cli::progressText("ktx.cfg", 40, 127), milliseconds(1100));
    EXPECT_EQ(drained(fds[0]), "\r             \rktx.cfg 40/127");
    line.hide();
    EXPECT_EQ(drained(fds[0]), "\r              \r");
    line.hide();
    EXPECT_EQ(drained(fds[0]), "");
    // A name's control bytes can't move the cursor.
    line.show("a\rb 1/2", milliseconds(2000));
    EXPECT_EQ(drained(fds[0]), "a b 1/2");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
