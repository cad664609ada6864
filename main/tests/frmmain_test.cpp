/*
 * Drives a shown window with synthetic keys and clicks and checks the result from the outside: the
 * output pane, the requests a local fake server received, the recorded boxes and what a screen
 * reader is told. The fixture activates the window, enters the server's address and focuses the
 * command box, so a test can type at once. A command leaves on the release of Enter and its reply
 * comes later, so tests poll with waitFor before they look. A few tests need no window: the one on
 * the history's size limit and those on the startup failure text and its offset.
 */
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "main/frmmain.hpp"
#include "support.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

using std::chrono::milliseconds;

// The window is declared last, so it is built after the server, services and resolver that it uses
// and is destroyed before them.
class Window : public testing::Test {
  protected:
    Window() : window(std::make_unique<TfrmMain>(services, resolver)) {
        window->FormCreate();
        window->show();
        window->activateWindow();
        // Focus and key events depend on the window being active. ASSERT cannot be used in a
        // constructor, so a failure here is recorded and the test goes on.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        window->cboServer->setEditText(QString::fromStdString(entry()));
        window->txtCommand->setFocus();
    }

    std::string entry(const std::string& password = "secret") const {
        return password + "@127.0.0.1:" + std::to_string(server.port());
    }
    // Typing has a side effect: the window asks the server for its command and variable names.
    // Tests that inspect the requests have to allow for "cmdlist" and "cvarlist" among them.
    void type(const QString& text) { QTest::keyClicks(window->txtCommand, text); }
    // A click is a press followed by a release; both are needed, since a press alone sends
    // nothing.
    void enter(Qt::Key key = Qt::Key_Return, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(window->txtCommand, key, modifiers);
    }
    QStringList shown() const { return window->mmoOutput->lines(); }

    fakeqw::FakeServer server{"secret"};
    FakeServices services;
    FakeResolver resolver;
    std::unique_ptr<TfrmMain> window;
};

TEST_F(Window, CommandTypedAndEnteredShowsTheReply) {
    type("echo hello world");
    enter();
    ASSERT_TRUE(waitFor([&] { return !shown().isEmpty(); }));
    EXPECT_EQ(shown(), QStringList{"hello world"});
    EXPECT_TRUE(window->txtCommand->text().isEmpty());
    EXPECT_TRUE(window->txtCommand->hasFocus());
}

// One way of pressing Enter. The name becomes part of the test's name, so it may hold only letters
// and digits.
struct EnterCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

class EnterKeys : public Window, public testing::WithParamInterface<EnterCase> {};

// The emptied box is the sign that the key was accepted as Enter, whatever modifier came with it.
TEST_P(EnterKeys, SendLikeEnter) {
    type("echo sent");
    enter(GetParam().key, GetParam().modifiers);
    ASSERT_TRUE(server.waitForRequests(1, milliseconds(5000)));
    EXPECT_TRUE(window->txtCommand->text().isEmpty());
}

const EnterCase kEnterCases[] = {
    {"Return", Qt::Key_Return, Qt::NoModifier},
    {"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier},
    {"ShiftReturn", Qt::Key_Return, Qt::ShiftModifier},
    {"CtrlReturn", Qt::Key_Return, Qt::ControlModifier},
};

INSTANTIATE_TEST_SUITE_P(Keys, EnterKeys, testing::ValuesIn(kEnterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Window, OnlyAFreshEnterReleaseInTheCommandBoxSends) {
    type("echo x");
    // A press alone, an auto-repeated release, another key: nothing is sent.
    QTest::keyPress(window->txtCommand, Qt::Key_Return);
    // The last argument marks the event as an auto-repeat, as when the key is held down. It is
    // built by hand because the QTest key helpers offer no such flag.
    QKeyEvent repeated(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r", true);
    QApplication::sendEvent(window->txtCommand, &repeated);
    QTest::keyClick(window->txtCommand, Qt::Key_Tab);
    window->cboServer->setFocus();
    QTest::keyClick(window->cboServer, Qt::Key_Return);
    QTest::qWait(50);
    // Typing asked the server for its names; the command itself never went.
    for (const auto& command : commandsOf(server.requests()))
        EXPECT_TRUE(command == "cmdlist" || command.starts_with("cvarlist ")) << command;
    EXPECT_EQ(window->txtCommand->text(), "echo x");
    // By default an editable combo box adds its text to the list on Enter; a count of 0 shows that
    // this one does not.
    EXPECT_EQ(window->cboServer->count(), 0);
}

// What mvdsv did with one request holding line breaks: it ran the first line and set the
// second variable to "". Each pasted line is its own request, blank ones skipped.
TEST_F(Window, APasteOfThreeLinesMakesThreeRequestsInOrder) {
    type("echo ");
    // The first pasted line joins what is already typed, so "echo " and "one" make "echo one". The
    // empty line and the one of two blanks are skipped, which leaves three commands.
    QGuiApplication::clipboard()->setText("one\r\n\n  \necho two\necho three\n");
    QTest::keyClick(window->txtCommand, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(window->txtCommand->text().isEmpty());
    // The count alone would not do, because the name queries that typing causes can be part of the
    // three; settled() makes sure that the paste has gone out too.
    ASSERT_TRUE(
        waitFor([&] { return window->settled() && commandsOf(server.requests()).size() >= 3; }));
    std::vector<std::string> commands;
    // The name queries are left out, so the comparison covers just the pasted lines and their
    // order.
    for (const auto& command : commandsOf(server.requests()))
        if (command != "cmdlist" && !command.starts_with("cvarlist ")) commands.push_back(command);
    EXPECT_EQ(commands, (std::vector<std::string>{"echo one", "echo two", "echo three"}));
    EXPECT_EQ(shown(), (QStringList{"one", "two", "three"}));
    EXPECT_EQ(window->windowTitle(), "Telvo");
}

// Like a file: the title counts, Escape stops, the stop line says where.
TEST_F(Window, APasteRunsAsAFileRunsAndEscapeStopsIt) {
    QString many;
    // Enough lines that the run is still going when Escape is pressed, which is after the server
    // has seen more than ten requests.
    for (int i = 0; i < 3000; ++i) many += QStringLiteral("echo %1\n").arg(i);
    QGuiApplication::clipboard()->setText(many);
    QTest::keyClick(window->txtCommand, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return server.requests().size() > 10; }));
    EXPECT_TRUE(window->windowTitle().startsWith("Telvo - the paste "))
        << window->windowTitle().toStdString();
    EXPECT_TRUE(window->windowTitle().endsWith("/3000"));
    QTest::keyClick(window->txtCommand, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return window->settled(); }));
    ASSERT_FALSE(shown().isEmpty());
    EXPECT_TRUE(shown().back().startsWith("[the paste stopped after line "))
        << shown().back().toStdString();
    EXPECT_TRUE(shown().back().endsWith(" of 3000]"));
    EXPECT_LT(server.requests().size(), 3000u);
}

TEST_F(Window, EmptyEnterSendsNothingAndKeepsTheFocus) {
    enter();
    EXPECT_FALSE(window->exchange().lastDestination());
    EXPECT_TRUE(window->txtCommand->hasFocus());
}

// An entry with an empty password is dropped without a box, yet the command is cleared. A bad
// port, by contrast, keeps the command and shows an error.
TEST_F(Window, UnusableEntryStillEmptiesTheCommandBox) {
    window->cboServer->setEditText("@127.0.0.1:27500");
    type("status");
    enter();
    EXPECT_TRUE(window->txtCommand->text().isEmpty());
    EXPECT_FALSE(window->exchange().lastDestination());
    EXPECT_TRUE(services.messages.isEmpty());
}

// A port text and the complete error expected for it.
struct PortErrorCase {
    const char* name;
    const char* port;
    const char* error;
};

class PortErrors : public Window, public testing::WithParamInterface<PortErrorCase> {};

TEST_P(PortErrors, KeepTheCommandAndShowTheExactMessage) {
    window->cboServer->setEditText(QStringLiteral("secret@127.0.0.1:") + GetParam().port);
    type("status");
    enter();
    // No request is expected here, so the recorded error is what the test waits for.
    ASSERT_TRUE(waitFor([&] { return !services.errors.isEmpty(); }));
    EXPECT_EQ(services.errors, QStringList{GetParam().error});
    EXPECT_EQ(window->txtCommand->text(), "status");
    EXPECT_FALSE(window->exchange().lastDestination());
}

// A trailing blank is not trimmed away. The percent signs must come back unchanged, so the text
// may never serve as a format string. 70000 is a valid integer but above 65535, the highest port,
// and so gets the other message.
const PortErrorCase kPortErrorCases[] = {
    {"NotANumber", "27500 ", "'27500 ' is not a valid integer value."},
    {"FormatCharacters", "%s%n%x", "'%s%n%x' is not a valid integer value."},
    {"OutOfRange", "70000", "'70000' is not a valid port number."},
};

INSTANTIATE_TEST_SUITE_P(Ports, PortErrors, testing::ValuesIn(kPortErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Refused as a whole, not cut to fit, and left in the box so that it can be shortened.
TEST_F(Window, OverlongCommandIsRefusedAndKept) {
    const QString command(300, 'c');
    type(command);
    enter();
    ASSERT_TRUE(waitFor([&] { return !services.errors.isEmpty(); }));
    ASSERT_EQ(services.errors.size(), 1);
    EXPECT_TRUE(services.errors.front().startsWith("Command too long"));
    EXPECT_EQ(window->txtCommand->text(), command);
}

TEST_F(Window, PasswordChangeShowsTheNewEntryAndKeepsTheList) {
    // The selected item equals the entry, which makes a change to either one visible: afterwards
    // the edit field holds the new password, while the item still holds the old one.
    window->cboServer->addItem(QString::fromStdString(entry()));
    window->cboServer->setCurrentIndex(0);
    type("rcon_password fresh");
    enter();
    // It goes after the name list that typing asked for.
    ASSERT_TRUE(
        waitFor([&] { return window->cboServer->currentText().toStdString() == entry("fresh"); }));
    ASSERT_EQ(window->cboServer->count(), 1);
    EXPECT_EQ(window->cboServer->itemText(0).toStdString(), entry());
}

// A mouse click can move the focus to the button, so the command box has to take it back.
TEST_F(Window, SendClickedSendsAndRefocusesTheCommandBox) {
    type("echo clicked");
    QTest::mouseClick(window->cmdSend, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown() == QStringList{"clicked"}; }));
    EXPECT_TRUE(window->txtCommand->hasFocus());
    EXPECT_TRUE(window->txtCommand->text().isEmpty());
}

TEST_F(Window, ClearEmptiesThePaneAndLaterLinesStartAfresh) {
    type("echo one");
    enter();
    ASSERT_TRUE(waitFor([&] { return !shown().isEmpty(); }));
    QTest::mouseClick(window->cmdClear, Qt::LeftButton);
    // Read directly after the click, so clearing must not wait for the event loop. The empty pane
    // also makes the later wait meaningful: the next text to appear can only be new.
    EXPECT_TRUE(window->mmoOutput->toPlainText().isEmpty());
    window->txtCommand->setFocus();
    type("echo two");
    enter();
    ASSERT_TRUE(waitFor([&] { return !shown().isEmpty(); }));
    EXPECT_EQ(shown(), QStringList{"two"});
}

TEST_F(Window, EmptyFirstLinesAreKept) {
    // The two 0a bytes are line breaks with no text before them. They must show as two empty lines
    // ahead of "x", even though the pane was empty until then.
    type("raw ffffffff6e0a0a00");
    enter();
    type("echo x");
    enter();
    ASSERT_TRUE(waitFor([&] { return shown().contains("x"); }));
    EXPECT_EQ(shown(), (QStringList{"", "", "x"}));
}

TEST_F(Window, AboutShowsTheVersionAndCopyright) {
    QTest::mouseClick(window->cmdAbout, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !services.messages.isEmpty(); }));
    EXPECT_EQ(services.messages,
              QStringList{"Telvo v1.5 - Copyright (C) 2026 The Telvo developers"});
}

TEST_F(Window, AccessKeysPressTheirButtons) {
    // A mnemonic presses its button the way a click does, after a short animation.
    const auto press = [&](Qt::Key key) {
        // Sent to the window handle rather than to a widget, so that Qt finds the button through
        // its own shortcut handling.
        QTest::keyClick(window->windowHandle(), key, Qt::AltModifier);
    };
    press(Qt::Key_A);
    EXPECT_TRUE(waitFor([&] { return services.messages.size() == 1; }));
    // No answer is queued, so the dialog counts as cancelled and no run starts that could disturb
    // the next keys.
    press(Qt::Key_F);
    EXPECT_TRUE(waitFor([&] { return services.dialogsShown == 1; }));
    window->txtCommand->setText("echo keyed");
    press(Qt::Key_S);
    EXPECT_TRUE(waitFor([&] { return shown() == QStringList{"keyed"}; }));
    press(Qt::Key_C);
    EXPECT_TRUE(waitFor([&] { return shown().isEmpty(); }));
    // Comes last because it closes the window that the other keys need.
    press(Qt::Key_D);
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }));
}

TEST_F(Window, DoneClosesTheWindow) {
    QTest::mouseClick(window->cmdDone, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
}

// Closes a window while its host lookup is still open. The close must not wait for the answer, and
// the failure that arrives later must not bring up a box.
TEST_F(Window, CloseDuringALookupClosesAtOnceAndSilencesBoxes) {
    bool release = false;
    // A resolver that holds its answer until the test lets it go.
    struct Held : HostResolver {
        bool* release;
        void lookupHost(const QString&, Done done) override {
            auto* poll = new QTimer;
            QObject::connect(poll, &QTimer::timeout, [this, poll, done] {
                if (!*release) return;
                poll->stop();
                poll->deleteLater();
                done({});
            });
            poll->start(5);
        }
    } held;
    held.release = &release;
    // Declared after the resolver it uses, so it is destroyed first.
    TfrmMain slow(services, held);
    slow.show();
    slow.cboServer->setEditText("secret@held.test:27500");
    slow.txtCommand->setText("status");
    QTest::mouseClick(slow.cmdSend, Qt::LeftButton);
    QTest::mouseClick(slow.cmdDone, Qt::LeftButton);
    EXPECT_FALSE(slow.isVisible());
    release = true;
    // Serves two purposes: by now the failure has been delivered, so a box would have been
    // recorded, and the timer, which reads a local of this test, has stopped before that local
    // goes away.
    ASSERT_TRUE(waitFor([&] { return slow.settled(); }));
    // "Invalid Server Address" would come after the close: it is not shown.
    EXPECT_TRUE(services.messages.isEmpty());
}

TEST_F(Window, EnterOnABoxClosesItAndSendsNothingMore) {
    // The port ends in the letter l, not the digit 1, so Enter brings up the error box.
    window->cboServer->setEditText("pw@127.0.0.1:2758l");
    type("status");
    // The box takes the press and closes on it; the release lands in the command box.
    QTest::keyPress(window->txtCommand, Qt::Key_Return);
    QTest::keyRelease(window->txtCommand, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return services.errors.size() == 1; }));
    // A release with no press before it, as the command box gets when a box was closed with Enter.
    // If it counted, the same error would be recorded a second time.
    QTest::keyRelease(window->txtCommand, Qt::Key_Return);
    QTest::qWait(50);
    EXPECT_EQ(services.errors.size(), 1);
    EXPECT_EQ(window->txtCommand->text(), "status");
}

// The design is measured for a line height of 13. With a height of 16 the factor is 16/13, so the
// 473 by 388 window becomes 582 by 478 after rounding.
TEST_F(Window, LayoutFollowsTheDesignScaledByTheLineHeight) {
    const int lineHeight = QFontMetrics(window->font()).height();
    const double factor = lineHeight == 13 ? 1.0 : lineHeight / 13.0;
    // Position and size are rounded separately. Rounding the right or bottom edge instead could
    // differ by a pixel and fail the exact comparison.
    const auto scaled = [factor](QRect r) {
        return QRect(qRound(r.x() * factor), qRound(r.y() * factor), qRound(r.width() * factor),
                     qRound(r.height() * factor));
    };
    EXPECT_EQ(window->size(), scaled({0, 0, 473, 388}).size());
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    const auto screenCentre = window->screen()->availableGeometry().center();
    // Within what a window frame adds.
    EXPECT_LE((window->geometry().center() - screenCentre).manhattanLength(), 12);

    // Design rectangles before scaling, as x, y, width and height.
    const std::pair<QWidget*, QRect> placements[] = {
        {window->Label2, {8, 8, 105, 13}},       {window->cboServer, {8, 24, 313, 21}},
        {window->Label1, {8, 56, 59, 13}},       {window->txtCommand, {8, 72, 265, 21}},
        {window->cmdSend, {280, 72, 49, 21}},    {window->cmdFile, {336, 72, 49, 21}},
        {window->mmoOutput, {8, 104, 457, 249}}, {window->cmdAbout, {272, 360, 57, 21}},
        {window->cmdClear, {336, 360, 57, 21}},  {window->cmdDone, {408, 360, 57, 21}},
    };
    for (const auto& [widget, rect] : placements)
        EXPECT_EQ(widget->geometry(), scaled(rect)) << widget->objectName().toStdString();
}

TEST_F(Window, CaptionsFlagsAndFonts) {
    EXPECT_EQ(window->windowTitle(), "Telvo");
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(window->Label2->text(), "Rcon@Server:Port");
    EXPECT_EQ(window->Label1->text(), "Command");
    const std::pair<QPushButton*, const char*> buttons[] = {{window->cmdSend, "&Send"},
                                                            {window->cmdFile, "&File.."},
                                                            {window->cmdAbout, "&About"},
                                                            {window->cmdClear, "&Clear"},
                                                            {window->cmdDone, "&Done"}};
    for (const auto& [button, caption] : buttons) EXPECT_EQ(button->text(), caption);

    // font().family() gives the name that was asked for, QFontInfo the face that was found for it.
    // The pane asks for "Lucida Console" and must end up with a fixed-width face, so the check
    // relies on DejaVu Sans Mono being installed.
    EXPECT_EQ(window->font().family(), "MS Sans Serif");
    EXPECT_EQ(window->txtCommand->font().family(), "Verdana");
    EXPECT_EQ(window->mmoOutput->font().family(), "Lucida Console");
    EXPECT_EQ(QFontInfo(window->mmoOutput->font()).family(), "DejaVu Sans Mono");
    EXPECT_TRUE(QFontInfo(window->mmoOutput->font()).fixedPitch());
}

TEST_F(Window, EmptyBoxesHintAtWhatGoesInThem) {
    EXPECT_EQ(window->cboServer->lineEdit()->placeholderText(), "password@host:port");
    EXPECT_TRUE(window->cboServer->toolTip().contains("./servers"));
    EXPECT_TRUE(window->cboServer->toolTip().contains("~/.config/telvo/servers"));
    EXPECT_EQ(window->txtCommand->placeholderText(), "status");
    // A hint is never text: Enter in the empty box sends nothing.
    window->cboServer->setEditText({});
    EXPECT_EQ(window->cboServer->currentText(), "");
    enter();
    EXPECT_EQ(window->txtCommand->text(), "");
    EXPECT_FALSE(window->exchange().lastDestination());
}

TEST_F(Window, ControlsBehaveAsConsoleControls) {
    EXPECT_TRUE(window->cboServer->isEditable());
    // Qt gives an editable combo box a completer by default. Null means that it was removed and a
    // typed entry is not completed from the list.
    EXPECT_EQ(window->cboServer->completer(), nullptr);
    EXPECT_TRUE(window->mmoOutput->isReadOnly());
    EXPECT_EQ(window->mmoOutput->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(window->mmoOutput->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_FALSE(window->mmoOutput->isUndoRedoEnabled());

    // Screen readers name a control by the label that points to it.
    const auto labelOf = [](QWidget* widget) {
        const auto relations =
            QAccessible::queryAccessibleInterface(widget)->relations(QAccessible::Label);
        return relations.isEmpty() ? QString() : relations.front().first->text(QAccessible::Name);
    };
    EXPECT_EQ(labelOf(window->cboServer), "Rcon@Server:Port");
    EXPECT_EQ(labelOf(window->txtCommand), "Command");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window->txtCommand)->text(QAccessible::Name),
              "Command");
    // The entry holds the password: a screen reader names the box by its label instead.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window->cboServer)->text(QAccessible::Name),
              "Rcon@Server:Port");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window->mmoOutput)->text(QAccessible::Name),
              "Output");
}

// Read the way a screen reader reads it: the list as a child with its items, and the
// action that opens it, as Qt's own combo box offers them.
TEST_F(Window, ServerBoxOffersItsListAndTheActionThatOpensIt) {
    // Two items are added because the list starts empty in this fixture, and their order is
    // checked as well.
    window->cboServer->addItem("a@10.0.0.1:27500");
    window->cboServer->addItem("b@10.0.0.2:27500");
    auto* box = QAccessible::queryAccessibleInterface(window->cboServer);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->role(), QAccessible::ComboBox);
    ASSERT_GE(box->childCount(), 1);
    auto* list = box->child(0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(box->indexOfChild(list), 0);
    QStringList items;
    for (int i = 0; i < list->childCount(); ++i) items << list->child(i)->text(QAccessible::Name);
    EXPECT_EQ(items, (QStringList{"a@10.0.0.1:27500", "b@10.0.0.2:27500"}));

    auto* actions = box->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
    // Goes through the accessible action, not the widget's own method, since that is the way a
    // screen reader would open the list.
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    EXPECT_TRUE(waitFor([&] { return window->cboServer->view()->isVisible(); }));
    window->cboServer->hidePopup();
}

// The hint lets Qt choose another fixed-width face where the named one is missing.
TEST_F(Window, PaneAsksForAnyMonospaceFace) {
    EXPECT_EQ(window->mmoOutput->font().styleHint(), QFont::Monospace);
    EXPECT_TRUE(window->mmoOutput->font().fixedPitch());
}

TEST_F(Window, UpAndDownWalkTheHistoryAsAShellDoes) {
    // Six commands go in and three stay: the second "echo two" repeats the one before it, and both
    // forms that set the password are left out.
    for (const auto* command : {"echo one", "echo two", "echo two", "rcon_password secret",
                                "set rcon_password secret", "echo three"}) {
        type(command);
        enter();
    }
    ASSERT_TRUE(waitFor([&] { return window->settled(); }));
    const auto key = [&](Qt::Key k) {
        QTest::keyClick(window->txtCommand, k);
        return window->txtCommand->text();
    };
    // Unsent text must survive the walk: Down past the newest command brings it back. At either
    // end a further key changes nothing.
    type("draft");
    // Newest first; the repeat is kept once and what names the password never.
    EXPECT_EQ(key(Qt::Key_Up), "echo three");
    EXPECT_EQ(key(Qt::Key_Up), "echo two");
    EXPECT_EQ(key(Qt::Key_Up), "echo one");
    EXPECT_EQ(key(Qt::Key_Up), "echo one");
    EXPECT_EQ(key(Qt::Key_Down), "echo two");
    EXPECT_EQ(key(Qt::Key_Down), "echo three");
    EXPECT_EQ(key(Qt::Key_Down), "draft");
    EXPECT_EQ(key(Qt::Key_Down), "draft");
    // A recalled command can be edited and sent.
    key(Qt::Key_Up);
    // Removing one letter leaves "echo thre", and "ee" makes it "echo threee". Once sent, the
    // edited text is the newest entry, so the next Up finds it.
    QTest::keyClick(window->txtCommand, Qt::Key_Backspace);
    type("ee");
    enter();
    ASSERT_TRUE(waitFor([&] {
        return shown().contains(
            "thre"
            "ee");
    }));
    EXPECT_EQ(key(Qt::Key_Up), "echo threee");
}

// The entries run from c0 to c1004. Adding the last five pushes out c0 to c4, so walking back
// takes 1000 steps and ends at c5. The failing step after that must leave the text as it was.
TEST(CommandHistory, KeepsTheLatestThousand) {
    CommandHistory history;
    for (int i = 0; i < 1005; ++i) history.add("c" + std::to_string(i));
    std::string shown;
    int walked = 0;
    while (history.previous("", shown)) ++walked;
    EXPECT_EQ(walked, 1000);
    EXPECT_EQ(shown, "c5");
}

// Sends the same reply before and after the option is switched on. The switch must apply to later
// lines without touching those already in the pane, and the colours must survive a new layout and
// leave copied text plain.
TEST_F(Window, ReadableQuakeTextMapsAndColoursLinesThatArriveWhileOn) {
    const auto vamp = std::string("\xD6\xE1\xED\xF0\xB1\xF2\xB3");  // red "Vamp1r3"
    // Builds a command that makes the fake server print the given bytes. They are spelled as hex
    // digits, two to a byte, because control and high bytes could not be typed as text.
    const auto reply = "raw ffffffff6e" + [&] {
        std::string hex;
        // Two digits and the terminating NUL that snprintf writes.
        char byte[3];
        // Unsigned, since a negative char would widen to eight digits. The literals are split
        // after the 10 because a hex escape takes in all the digits that follow, and the 7 would
        // become part of it.
        for (const unsigned char c : vamp +
                                         "\x10"
                                         "7\x11 ok\n") {
            std::snprintf(byte, sizeof byte, "%02x", c);
            hex += byte;
        }
        return hex;
    }();
    auto* readable = window->mmoOutput->readableQuakeText();
    EXPECT_EQ(readable->text(), "Readable &Quake Text");
    EXPECT_TRUE(readable->isCheckable());
    EXPECT_FALSE(readable->isChecked());
    window->SendCommand(reply);
    ASSERT_TRUE(waitFor([&] { return shown().size() == 1; }));
    readable->trigger();
    window->SendCommand(reply);
    ASSERT_TRUE(waitFor([&] { return shown().size() == 2 && !window->mmoOutput->holding(); }));
    // The line from before stays as the bytes were; the new one reads.
    EXPECT_EQ(shown()[0], QString::fromLatin1((vamp + "\x10"
                                                      "7\x11 ok")
                                                  .c_str()));
    EXPECT_EQ(shown()[1], "Vamp1r3[7] ok");
    // Drawn in the second colour once in view.
    const auto second = window->mmoOutput->palette().color(QPalette::Link);
    window->mmoOutput->setFocus();
    const auto image = window->mmoOutput->viewport()->grab().toImage();
    // One pixel in exactly the second colour is enough; blended glyph edges do not match it.
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; ++y)
        for (int x = 0; x < image.width() && !drawn; ++x) drawn = image.pixelColor(x, y) == second;
    EXPECT_TRUE(drawn);
    const auto block = window->mmoOutput->document()->findBlockByNumber(1);
    // Looks up the colour in the layout's formats, where this colouring is kept apart from the
    // text. A range covers start up to but not including start + length. A position outside the
    // ranges gives an invalid colour, which differs from the second one.
    const auto colourAt = [&](int position) {
        for (const auto& range : block.layout()->formats())
            if (position >= range.start && position < range.start + range.length)
                return range.format.foreground().color();
        return QColor();
    };
    EXPECT_EQ(colourAt(0), second);
    EXPECT_EQ(colourAt(6), second);
    // "Vamp1r3" fills positions 0 to 6, so 7 is the bracket, the first character that must not be
    // coloured.
    EXPECT_NE(colourAt(7), second);
    // The line from before stays plain.
    EXPECT_EQ(window->mmoOutput->document()->findBlockByNumber(0).layout()->formats().size(), 0);
    // The colours stay when the pane lays its lines out again.
    window->mmoOutput->resize(window->mmoOutput->width() / 2, window->mmoOutput->height());
    QTest::qWait(20);
    EXPECT_EQ(colourAt(0), second);
    // Copy gives the readable text.
    window->mmoOutput->selectAll();
    window->mmoOutput->copy();
    EXPECT_TRUE(QApplication::clipboard()->text().endsWith("Vamp1r3[7] ok"));
}

TEST_F(Window, ReadableQuakeTextIsInThePanesContextMenu) {
    bool offered = false;
    // Scheduled before the event is sent, because the checks right after sendEvent need the menu
    // to have opened and been dismissed by then.
    QTimer::singleShot(100, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // Leaves just the lambda, not the test. The flag then stays false, so the check at the end
        // fails as well.
        ASSERT_NE(menu, nullptr);
        offered = menu->actions().contains(window->mmoOutput->readableQuakeText());
        // Alt-less access key, as in any menu.
        QTest::keyClick(menu, Qt::Key_Q);
    });
    const auto centre = window->mmoOutput->viewport()->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, centre,
                            window->mmoOutput->viewport()->mapToGlobal(centre));
    QApplication::sendEvent(window->mmoOutput->viewport(), &event);
    EXPECT_TRUE(offered);
    EXPECT_TRUE(window->mmoOutput->readableQuakeText()->isChecked());
}

// The order forms a ring: eight Tabs lead from the server box back to it. The read-only pane is
// part of it and must pass the focus on rather than take in the Tab.
TEST_F(Window, TabOrderRunsThroughTheControls) {
    window->cboServer->setFocus();
    const QWidget* expected[] = {window->txtCommand, window->cmdSend,  window->cmdFile,
                                 window->mmoOutput,  window->cmdAbout, window->cmdClear,
                                 window->cmdDone,    window->cboServer};
    for (const auto* next : expected) {
        QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
}

}  // namespace

#include "main/startup.hpp"

namespace {

// The offset is padded to eight upper-case digits, so 0x1a2b reads 00001A2B, and the message is
// closed with a full stop.
TEST(StartupFailure, ReportNamesTheErrorModuleAndOffset) {
    EXPECT_EQ(startupFailureText("UDPSockError", "telvo", 0x1a2b, "Unknown Error No. 24"),
              "Exception UDPSockError in module telvo at 00001A2B.\nUnknown Error No. 24.");
}

// Uses the address of a function from the program itself, which must lie inside its image. The
// bound 64u << 20 is 64 MiB; an address from which the image's base had not been subtracted would
// normally lie far above it.
TEST(StartupFailure, OffsetIsCountedFromTheProgramImage) {
    const auto offset = imageOffset(reinterpret_cast<const void*>(&imageOffset));
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, 64u << 20);
}

}  // namespace
