/*
 * Checks the output pane without the main window: how reply bytes become lines, when lines enter
 * the document, and how the second colour is chosen. The fidelity tests wrap text in a print
 * packet, split it with the reply parser, append the result and then inspect the pane's text
 * blocks one by one. Colours are applied on painting and held lines go in when a frame ends, so
 * tests grab the viewport or run the event loop before they look. The last tests cover the
 * plain-text message box and the contrast of the link colour.
 */
#include <QApplication>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/outputpane.hpp"
#include "main/services.hpp"
#include "rcon/reply.hpp"
#include "rcon/tests/case_name.hpp"
#include "support.hpp"

namespace {

using namespace std::string_literals;

// Wraps the text as a print packet: four FF bytes, the letter n, the text and a closing zero. The
// zero is added as a char, since a zero at the end of a string literal would be lost.
std::string print(const std::string& text) {
    return "\xFF\xFF\xFF\xFFn" + text + '\0';
}

struct Fidelity {
    std::string name;
    std::string text;
};

std::vector<Fidelity> fidelityCases() {
    std::vector<Fidelity> cases = {
        {"CarriageReturn", "x\r"},
        {"CrInside", "a\rb"},
        {"CrLf", "a\r\nb\r\n"},
        {"VerticalTab",
         "a\x0B"
         "b"},
        {"FormFeed",
         "a\x0C"
         "b"},
        {"NextLine",
         "a\x85"
         "b"},
        {"NoBreakSpace",
         "a\xA0"
         "b"},
        {"CrTimes2000", ""},
        {"EveryByte", ""},
    };
    // The last two cases are filled in by index, 7 for CrTimes2000 and 8 for EveryByte, so a case
    // inserted before them means changing these numbers. The first becomes a single line of 4000
    // characters.
    for (int i = 0; i < 2000; ++i) cases[7].text += "x\r";
    // Every byte but the line feed, each in a line of its own between two letters.
    for (int byte = 0x01; byte <= 0xFF; ++byte)
        if (byte != '\n') cases[8].text += "a" + std::string(1, static_cast<char>(byte)) + "b\n";
    return cases;
}

class PaneFidelity : public testing::TestWithParam<Fidelity> {};

// One reply line is one pane line: one block, laid out as one line when it fits.
TEST_P(PaneFidelity, PaneLinesAreTheReplysLines) {
    OutputPane pane;
    pane.resize(2000, 400);
    // Without wrapping, a second layout line can only come from a character Qt treats as a line
    // break, not from the pane's width.
    pane.setLineWrapMode(QPlainTextEdit::NoWrap);
    const auto datagram = print(GetParam().text);
    const auto reply = rcon::replyToLines(datagram);
    const std::vector<std::string> lines(reply.lines.begin(), reply.lines.end());
    pane.appendLines(lines);

    QStringList expected;
    for (const auto& line : lines) expected.append(OutputPane::displayText(line));
    ASSERT_EQ(pane.lines(), expected);
    for (auto block = pane.document()->firstBlock(); block.isValid(); block = block.next()) {
        ASSERT_NE(block.layout(), nullptr);
        // The call is made for its effect: it lays the block out. A block that has not been laid
        // out yet would report no lines at all.
        pane.document()->documentLayout()->blockBoundingRect(block);
        EXPECT_EQ(block.layout()->lineCount(), 1) << "block " << block.blockNumber();
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, PaneFidelity, testing::ValuesIn(fidelityCases()),
                         [](const auto& info) { return info.param.name; });

TEST_P(PaneFidelity, ReadableLinesStayOneLineEach) {
    OutputPane pane;
    pane.resize(2000, 400);
    pane.setLineWrapMode(QPlainTextEdit::NoWrap);
    pane.readableQuakeText()->setChecked(true);
    const auto datagram = print(GetParam().text);
    const auto reply = rcon::replyToLines(datagram);
    pane.appendLines({reply.lines.begin(), reply.lines.end()});
    // Only the number of lines is compared, because the readable mode changes the text itself.
    ASSERT_EQ(pane.lines().size(), static_cast<qsizetype>(reply.lines.size()));
    for (auto block = pane.document()->firstBlock(); block.isValid(); block = block.next()) {
        // Lines out of sight are laid out when asked for.
        pane.document()->documentLayout()->blockBoundingRect(block);
        EXPECT_EQ(block.layout()->lineCount(), 1) << "block " << block.blockNumber();
    }
}

TEST(ReadablePane, LinesAreColouredAsTheyComeIntoView) {
    OutputPane pane;
    pane.resize(400, 200);
    pane.show();
    pane.readableQuakeText()->setChecked(true);
    // 300 lines are far more than a pane 200 pixels high can show. The pane follows its end, so
    // block 299 is in view and coloured, while block 0 has no formats until the scroll bar is
    // moved to the top.
    pane.appendLines(std::vector<std::string>(300, "\xD6\xE1\xED\xF0 x"));
    const auto colours = [&](int number) {
        pane.viewport()->grab();
        return pane.document()->findBlockByNumber(number).layout()->formats().size();
    };
    EXPECT_EQ(colours(299), 1);
    EXPECT_EQ(colours(0), 0);
    pane.verticalScrollBar()->setValue(0);
    EXPECT_EQ(colours(0), 1);
    EXPECT_EQ(pane.lines().front(), "Vamp x");
}

// A burst goes into the document once a frame: the first lines at once, what follows
// within the frame together when it ends, in order, readable colours and all.
TEST(PanePace, LinesWithinAFrameGoInTogetherWhenItEnds) {
    OutputPane pane;
    pane.resize(400, 200);
    pane.show();
    pane.appendLines({"first"});
    // No events are processed between these calls, so the frame cannot end before waitFor() runs.
    // That makes the held state certain: the document keeps one block while lines() already lists
    // all four.
    EXPECT_FALSE(pane.holding());
    EXPECT_EQ(pane.document()->blockCount(), 1);
    pane.appendLines({"second"});
    pane.readableQuakeText()->setChecked(true);
    pane.appendLines({"\xD6\xE1\xED\xF0", "last"});
    EXPECT_TRUE(pane.holding());
    EXPECT_EQ(pane.document()->blockCount(), 1);
    const QStringList all{"first", "second", "Vamp", "last"};
    EXPECT_EQ(pane.lines(), all);
    ASSERT_TRUE(waitFor([&] { return !pane.holding(); }));
    EXPECT_EQ(pane.document()->blockCount(), 4);
    EXPECT_EQ(pane.lines(), all);
    pane.viewport()->grab();
    EXPECT_EQ(pane.document()->findBlockByNumber(2).layout()->formats().size(), 1);
    // characterCount() also counts the separator after the last block, so the last position a
    // cursor can take is one less.
    EXPECT_EQ(pane.textCursor().position(), pane.document()->characterCount() - 1);
    // Clear drops what was held with the rest.
    pane.appendLines({"held"});
    pane.appendLines({"held too"});
    pane.clearLines();
    EXPECT_TRUE(pane.lines().isEmpty());
    EXPECT_FALSE(pane.holding());
}

// A carriage return would break the line, so it is shown as U+240D. Bytes that do not break lines,
// such as E9 and 01, keep their Latin-1 characters.
TEST(PaneFidelity, BreakingBytesShowAsTheirControlPictures) {
    EXPECT_EQ(OutputPane::displayText("a\rb"), QString::fromUtf16(u"a\u240Db"));
    EXPECT_EQ(OutputPane::displayText("\xE9\x01"), QString::fromLatin1("\xE9\x01"));
}

TEST(DesktopBoxes, TextIsShownAsPlainTextNeverAsMarkup) {
    DesktopServices services;
    QString shownText;
    Qt::TextFormat format = Qt::AutoText;
    // showError() blocks until its box is closed, so the timer is set first and runs inside the
    // box's own event loop. accept() then lets the call return. The format starts as AutoText, so
    // the check passes only if the box was really read.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shownText = box->text();
        format = box->textFormat();
        box->accept();
    });
    services.showError("<b>x</b><img src=\"/dev/zero\">");
    EXPECT_EQ(shownText, "<b>x</b><img src=\"/dev/zero\">");
    EXPECT_EQ(format, Qt::PlainText);
}

}  // namespace

namespace {

// kept says whether the link colour already reads well enough on the base colour and must be
// returned unchanged.
struct ColourCase {
    const char* name;
    QColor link;
    QColor base;
    bool kept;
};

const ColourCase kColourCases[] = {
    {"light palette", QColor("#0000ff"), QColor("#ffffff"), true},
    {"dark palette keeping the default blue", QColor("#0000ff"), QColor("#2d2d2d"), false},
    {"dark theme with a mid blue", QColor("#2a82da"), QColor("#191919"), false},
    {"dark theme with a pale blue", QColor("#5e81ac"), QColor("#2e3440"), false},
    {"light theme with a pale link", QColor("#87cefa"), QColor("#fafafa"), false},
};

class SecondColour : public testing::TestWithParam<ColourCase> {};

TEST_P(SecondColour, ReadsAtFourAndAHalfToOneKeepingItsHue) {
    const auto& c = GetParam();
    const auto chosen = readableOn(c.link, c.base);
    EXPECT_GE(contrastRatio(chosen, c.base), 4.5);
    EXPECT_EQ(chosen == c.link, c.kept);
    if (!c.kept) {
        // hslHueF() runs from 0 to 1, so 0.01 allows a shift of 3.6 degrees. Pure blue stays as it
        // is on white, but on #2d2d2d it needs another lightness with the same hue.
        EXPECT_NEAR(chosen.toHsl().hslHueF(), c.link.toHsl().hslHueF(), 0.01);
    }
}

// GoogleTest allows no spaces in test names, so these descriptions go through CaseName instead of
// being used as they are.
INSTANTIATE_TEST_SUITE_P(Palettes, SecondColour, testing::ValuesIn(kColourCases), CaseName{});

TEST(SecondColour, FollowsThePanesPalette) {
    OutputPane pane;
    QPalette dark = pane.palette();
    dark.setColor(QPalette::Base, QColor("#2d2d2d"));
    dark.setColor(QPalette::Link, QColor("#0000ff"));
    // The palette is changed after the pane was built, so secondColour() has to follow the current
    // palette rather than the one from construction.
    pane.setPalette(dark);
    EXPECT_GE(contrastRatio(pane.secondColour(), QColor("#2d2d2d")), 4.5);
}

}  // namespace
