/*
 * Runs the main window: clicks, keys, datagrams and timers become events for the exchange, and the
 * outcomes it returns are carried out on the screen, the socket and the message boxes. Events
 * enter through feed() into one inbox and are handled in order; one fed while another is being
 * carried out waits there instead of recursing. File and pasted runs are read a line at a time,
 * when the exchange asks for one. Boxes queue up and open one by one from the event loop, with the
 * exchange told to hold before the first and released after the last. After their work feed(),
 * expired() and deliverReplies() arm a single timer for the exchange's next deadline.
 */
#include "main/frmmain.hpp"

#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QShortcut>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "files/config_file.hpp"
#include "files/servers_file.hpp"
#include "files/textlines.hpp"
#include "main/latin1.hpp"
#include "main/passwordgate.hpp"
#include "main/serverbox.hpp"
#include "rcon/request.hpp"
#include "rcon/run_line.hpp"
#include "telvo/version.hpp"

namespace {

const char* const kAboutText = telvo::kAboutText;
// The layout is drawn for 96 pixels per inch and a 13-pixel line of the window's font.
constexpr int kDesignDpi = 96;
constexpr int kDesignLineHeight = 13;

// A control and its rectangle in design pixels, before scaled() fits it to the font in use.
struct Placement {
    QWidget* widget;
    QRect rect;
};

QFont pixelFont(const char* family, int designPixels, double dpiScale) {
    QFont font(QString::fromLatin1(family));
    font.setPixelSize(static_cast<int>(std::lround(designPixels * dpiScale)));
    return font;
}

// Each of the four numbers is rounded by itself: at 1.5 the rectangle 8, 24, 313, 21 becomes 12,
// 36, 470, 32.
QRect scaled(const QRect& rect, double factor) {
    const auto scale = [factor](int value) {
        return static_cast<int>(std::lround(value * factor));
    };
    return {scale(rect.x()), scale(rect.y()), scale(rect.width()), scale(rect.height())};
}

// find() gives npos when there is no NUL byte, and the minimum then keeps the whole line.
std::string cutAtNul(std::string line) {
    line.resize(std::min(line.find('\0'), line.size()));
    return line;
}

// Failures of the request itself, told in a message box; every other one is
// an error the error box shows.
bool toldInAMessageBox(rcon::FailureKind kind) {
    using rcon::FailureKind;
    // There is no default, so a compiler that checks enum switches points here when a kind is
    // added; the return below is for a value outside the enumerators.
    switch (kind) {
        case FailureKind::AddressNotFound:
        case FailureKind::NullAddress:
        case FailureKind::EntryUnusable:
        case FailureKind::RunSilent:
        case FailureKind::ServerBlocked:
            return true;
        case FailureKind::PortText:
        case FailureKind::PortRange:
        case FailureKind::RequestTooLong:
        case FailureKind::TooManyWords:
        case FailureKind::FileUnreadable:
        case FailureKind::NotRegularFile:
        case FailureKind::LineTooLong:
            return false;
    }
    return false;
}

}  // namespace

// Asked when the server did answer, with a refusal; fteSilentQuestion() is for one that said
// nothing. The silent flag of PlainConsentNeeded picks between the two.
std::string plainTextQuestion(std::string_view hostPort) {
    return "The server at " + std::string(hostPort) +
           " refused the hashed rcon password twice. The likely causes, most likely first:\n\n"
           "1. The password in the server entry is mistyped.\n"
           "2. This computer's clock differs from the server's by more than a minute (the "
           "hashed password carries the time).\n"
           "3. The server takes only the plain password (sv_crypt_rcon 0).\n\n"
           "Only in the third case can Telvo help: it can send the password in plain text, "
           "which anyone on the network path can read.\n\n"
           "Send it in plain text to this server until Telvo closes?";
}

std::string fteSilentQuestion(std::string_view hostPort) {
    return "FTE's server at " + std::string(hostPort) +
           " answered neither of two hashed rcon requests. It sends nothing at all, for any of "
           "these causes:\n\n"
           "1. The password in the server entry is mistyped.\n"
           "2. The server takes only the plain password (sv_crypt_rcon 0).\n"
           "3. Its rate limit (sv_rconlim) dropped the requests.\n\n"
           "Only in the second case can Telvo help: it can send the password in plain text, "
           "which anyone on the network path can read, and which FTE writes to its log "
           "(rcon.log) with every command.\n\n"
           "Send it in plain text to this server until Telvo closes?";
}

// The wording shared with the other program comes first, and the switch is reached only when there
// is none. A kind that neither words gives an empty string.
std::string failureText(const rcon::Failure& failure) {
    using rcon::FailureKind;
    if (auto shared = rcon::sharedFailureText(failure)) return std::move(*shared);
    switch (failure.kind) {
        case FailureKind::AddressNotFound:
        case FailureKind::NullAddress:
            return "Invalid Server Address";
        case FailureKind::FileUnreadable:
            return failure.error;
        case FailureKind::NotRegularFile:
            return "'" + failure.file + "' is not a regular file";
        case FailureKind::EntryUnusable:
            return "The server entry is no longer usable after line " +
                   std::to_string(failure.line) + "; the rest of " + failure.run + " was not sent.";
        default:  // worded alike in both programs, above
            break;
    }
    return {};
}

std::string droppedLine(std::size_t count) {
    return "[" + std::to_string(count) + " datagrams dropped]";
}

// Gives "[no reply from host:27500]"; for an FTE server the possible causes follow after a colon,
// inside the brackets.
std::string noReplyLine(std::string_view hostPort, bool fte) {
    return "[no reply from " + std::string(hostPort) +
           (fte ? ": " + rcon::fteSilenceCauses() : "") + "]";
}

std::string stoppedLine(std::string_view fileName, std::size_t line, std::size_t lines) {
    return "[" + std::string(fileName) + " stopped after line " + std::to_string(line) + " of " +
           std::to_string(lines) + "]";
}

TfrmMain::TfrmMain(WindowServices& services, HostResolver& resolver, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      nmudp([this](std::string_view bytes, rcon::Address from) { exchange_.receive(bytes, from); },
            this),
      services_(services),
      resolver_(resolver) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Telvo"));
    // now() takes the exchange's steady time from this clock, so it has to run before the first
    // event is handled.
    clock_.start();
    exchangeTimer_.setSingleShot(true);
    // A zero timer, not a posted call: Qt lets timers and paints in between its turns.
    deliveryTimer_.setSingleShot(true);
    deliveryTimer_.setInterval(0);
    // The order counts: the layout needs the controls, and the handlers connected last use both
    // the controls and passwords_.
    createControls();
    layOutControls();
    createPasswordGate();
    connectHandlers();
}

// The gate reaches the window only through these callbacks: what the server box shows, the entry
// to use, events to go on with, messages to show and runs it has dropped.
void TfrmMain::createPasswordGate() {
    passwords_ = new PasswordGate(
        this, {.shown = [this] { return toBytes(cboServer->currentText()); },
               .useEntry = [this](const std::string& entry) { exchange_.setEntry(entry); },
               .feed = [this](rcon::Event event) { feed(std::move(event)); },
               .tell = [this](const QString& text) { showBox(BoxKind::Message, text); },
               .runDropped =
                   [this](rcon::RunId run) {
                       // Erasing the run frees its open file or its pasted lines; the title is
                       // then brought up to date without waiting for the pace.
                       runs_.erase(run);
                       titlePace_.showNow();
                   }});
}

void TfrmMain::createControls() {
    Label2 = new QLabel(QStringLiteral("Rcon@Server:Port"), this);
    cboServer = new ServerBox(this);
    cboServer->setEditable(true);
    // An editable combo box comes with a completer of its own, which would finish a typed entry
    // from the list.
    cboServer->setCompleter(nullptr);
    // The list holds what the "servers" file gave; typing never adds to it.
    cboServer->setInsertPolicy(QComboBox::NoInsert);
    Label2->setBuddy(cboServer);
    // Named by its label: its text is the entry, password and all.
    cboServer->setAccessibleName(Label2->text());
    // What a newcomer needs: the form of an entry and where the list comes from.
    cboServer->lineEdit()->setPlaceholderText(QStringLiteral("password@host:port"));
    cboServer->setToolTip(
        QStringLiteral("The list is read at start-up from ./servers, else from "
                       "~/.config/telvo/servers: one password@host:port a line. An entry "
                       "host:port takes its password from the desktop keyring."));

    Label1 = new QLabel(QStringLiteral("Command"), this);
    txtCommand = new QLineEdit(this);
    txtCommand->setPlaceholderText(QStringLiteral("status"));
    // The completion makes the box its parent, so it is deleted with the box.
    completion_ = new CommandCompletion(txtCommand);
    Label1->setBuddy(txtCommand);

    cmdSend = new QPushButton(QStringLiteral("&Send"), this);
    cmdFile = new QPushButton(QStringLiteral("&File.."), this);
    mmoOutput = new OutputPane(this);
    cmdAbout = new QPushButton(QStringLiteral("&About"), this);
    cmdClear = new QPushButton(QStringLiteral("&Clear"), this);
    cmdDone = new QPushButton(QStringLiteral("&Done"), this);

    const std::pair<QWidget*, const char*> names[] = {
        {Label2, "Label2"},         {cboServer, "cboServer"}, {Label1, "Label1"},
        {txtCommand, "txtCommand"}, {cmdSend, "cmdSend"},     {cmdFile, "cmdFile"},
        {mmoOutput, "mmoOutput"},   {cmdAbout, "cmdAbout"},   {cmdClear, "cmdClear"},
        {cmdDone, "cmdDone"}};
    for (const auto& [widget, name] : names) widget->setObjectName(QString::fromLatin1(name));

    QWidget* const tabOrder[] = {cboServer, txtCommand, cmdSend,  cmdFile,
                                 mmoOutput, cmdAbout,   cmdClear, cmdDone};
    // Each call puts the second widget right after the first, so the pairs must be chained from
    // the front of the array.
    for (std::size_t i = 1; i < std::size(tabOrder); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);
}

// Fits the fixed design to the screen in two steps: the window's font is set for the screen's
// resolution, then the line height it really has gives the factor for the geometry. With no screen
// the resolution scale is 1 and the window is not centred.
void TfrmMain::layOutControls() {
    const auto* screen = QGuiApplication::primaryScreen();
    const double dpiScale = screen ? screen->logicalDotsPerInch() / kDesignDpi : 1.0;
    setFont(pixelFont("MS Sans Serif", 11, dpiScale));

    // Measured on the font just set, so a substitute face with taller lines enlarges the whole
    // layout with it. A line height of 26 gives a factor of 2 and a window of 946 by 776.
    const int lineHeight = QFontMetrics(font()).height();
    const double factor =
        lineHeight == kDesignLineHeight ? 1.0 : static_cast<double>(lineHeight) / kDesignLineHeight;

    const auto controlFont = pixelFont("Verdana", 11, dpiScale * factor);
    const Placement placements[] = {
        {Label2, {8, 8, 105, 13}},       {cboServer, {8, 24, 313, 21}},
        {Label1, {8, 56, 59, 13}},       {txtCommand, {8, 72, 265, 21}},
        {cmdSend, {280, 72, 49, 21}},    {cmdFile, {336, 72, 49, 21}},
        {mmoOutput, {8, 104, 457, 249}}, {cmdAbout, {272, 360, 57, 21}},
        {cmdClear, {336, 360, 57, 21}},  {cmdDone, {408, 360, 57, 21}},
    };
    for (const auto& [widget, rect] : placements) {
        widget->setFont(controlFont);
        widget->setGeometry(scaled(rect, factor));
    }
    auto console = pixelFont("Lucida Console", 13, dpiScale * factor);
    // Any monospace face keeps the columns of "status" when neither name is installed.
    console.setStyleHint(QFont::Monospace);
    console.setFixedPitch(true);
    mmoOutput->setFont(console);
    // The size is fixed before the move: rect() in the centring below has to be the final one.
    setFixedSize(scaled(QRect(0, 0, 473, 388), factor).size());
    if (screen) move(screen->availableGeometry().center() - rect().center());
}

void TfrmMain::connectHandlers() {
    // The window sees the command box's keys before the box does, which is how Up, Down and the
    // release of Enter get their meaning in eventFilter().
    txtCommand->installEventFilter(this);
    connect(cmdSend, &QPushButton::clicked, this, &TfrmMain::cmdSendClick);
    connect(cmdFile, &QPushButton::clicked, this, &TfrmMain::cmdFileClick);
    connect(cmdClear, &QPushButton::clicked, this, &TfrmMain::cmdClearClick);
    connect(cmdAbout, &QPushButton::clicked, this, &TfrmMain::cmdAboutClick);
    connect(cmdDone, &QPushButton::clicked, this, &TfrmMain::cmdDoneClick);
    connect(&nmudp, &TNMUDP::DataReceived, this, &TfrmMain::nmudpDataReceived);
    // Follows a Send that the socket did not take: watchWritable() was called then, and this tells
    // the exchange that it may try again.
    connect(&nmudp, &TNMUDP::writable, this, [this] { feed(rcon::Writable{}); });
    connect(&exchangeTimer_, &QTimer::timeout, this, &TfrmMain::expired);
    connect(&deliveryTimer_, &QTimer::timeout, this, &TfrmMain::deliverReplies);
    // Typing, a choice from the list and setEditText() all arrive here, so the exchange's entry
    // follows the box. passwords_ turns the text shown into the entry used, as the two may differ.
    connect(cboServer, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        exchange_.setEntry(passwords_->entryFor(toBytes(text)));
    });
    // textChanged also comes for text set by the program, so no line break slips in by that way.
    // textEdited comes for the user's edits alone, so a recalled command asks for no names and
    // opens no popup.
    connect(txtCommand, &QLineEdit::textChanged, this, &TfrmMain::commandChanged);
    connect(txtCommand, &QLineEdit::textEdited, this, &TfrmMain::commandEdited);
    playersAction = new QAction(QStringLiteral("&Players..."), this);
    playersAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    // Added to the window so that its shortcut works there, and below to the output pane's context
    // menu: one action serves both.
    addAction(playersAction);
    mmoOutput->addContextAction(playersAction);
    connect(playersAction, &QAction::triggered, this, [this] {
        const auto& entry = exchange_.entry();
        // The players' window opens for a complete entry or for one that lacks only its password;
        // with any other entry the action does nothing.
        if (rcon::splitServerEntry(entry).usable || PasswordGate::passwordless(entry))
            players_.open(this);
    });
    // Escape stops a file run; a box or a popup takes its own Escape first.
    auto* stopRun = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // One Escape does one thing: with the popup open it closes that, and the run goes on.
    connect(stopRun, &QShortcut::activated, this, [this] {
        if (completion_->popupOpen())
            completion_->closePopup();
        else
            feed(rcon::StopRuns{});
    });
}

TfrmMain::~TfrmMain() = default;

rcon::ExchangeSettings TfrmMain::exchangeSettings(WindowServices& services) {
    rcon::ExchangeSettings settings;
    settings.lateReplyGrace = rcon::kLateReplyGrace;
    settings.sharedPace = services.sharedPace();
    return settings;
}

// Deadlines are counted on the steady clock, which a change of the system's time does not move.
// Both wall times come from a single reading, so they agree: 12345678 ms goes with 12345 s.
rcon::Now TfrmMain::now() const {
    const auto wallMs = QDateTime::currentMSecsSinceEpoch();
    return rcon::Now{std::chrono::milliseconds(clock_.elapsed()), wallMs / 1000, wallMs};
}

void TfrmMain::report(const std::exception& error) {
    showBox(BoxKind::Error, errorBoxText(error.what()));
}

// The way in for events. One that passwords_ holds goes no further here; the gate can hand it back
// through its feed callback.
void TfrmMain::feed(rcon::Event event) {
    if (passwords_->holds(event)) return;
    inbox_.push_back(std::move(event));
    // A call from inside an outcome's handler stops here: the loop in handleInbox() further up the
    // stack takes the event once the present outcomes are done.
    if (carryingOut_) return;
    carryingOut_ = true;
    const bool done = guarded([this] { handleInbox(); });
    carryingOut_ = false;
    // After a failure, whatever is still queued is dropped rather than handled on top of a
    // half-done step.
    if (!done) inbox_.clear();
    scheduleExpiry();
}

void TfrmMain::handleInbox() {
    while (!inbox_.empty()) {
        // Taken out before it is handled: if handling throws, the event is gone and cannot be
        // handled a second time when the error box feeds its Hold.
        auto next = std::move(inbox_.front());
        inbox_.pop_front();
        carryOut(exchange_.handle(std::move(next), now()));
    }
}

// Turns an exception into an error box and a false result, since Qt's event loop does not support
// exceptions passing through it.
template <typename Work>
bool TfrmMain::guarded(Work&& work) {
    try {
        work();
        return true;
    } catch (const std::exception& error) {
        // Cleared before the report, because the first box feeds a Hold. With the flag still set
        // that Hold would only be queued, and feed() would then clear it away with the rest of the
        // inbox.
        carryingOut_ = false;
        report(error);
    } catch (...) {
        carryingOut_ = false;
        report(std::runtime_error("Unknown error"));
    }
    return false;
}

void TfrmMain::carryOut(rcon::Outcomes outcomes) {
    for (auto& outcome : outcomes) carryOut(outcome);
}

// Every outcome has its handler here: one the window forgot would not compile.
void TfrmMain::carryOut(rcon::Outcome& outcome) {
    // The players' window has first call on each outcome; one it takes has no effect here.
    if (players_.take(outcome)) return;
    std::visit(
        rcon::Overloaded{
            [&](rcon::Send& send) {
                if (!nmudp.SendBuffer(send.bytes, send.to)) {
                    // Put straight into the inbox, as this runs while events are being carried
                    // out. Each caller of carryOut() empties the inbox afterwards, so the exchange
                    // soon learns that these bytes did not go out.
                    inbox_.push_back(rcon::SendBlocked{send.bytes});
                    nmudp.watchWritable();
                }
            },
            [&](rcon::Resolve& resolve) { lookUp(resolve.host); },
            [&](rcon::Output& output) {
                mmoOutput->appendLines(output.lines);
                // One overflow box is enough: while any box is up, the lines alone go on.
                if (output.overflow && !anyBox())
                    showBox(BoxKind::Message, QStringLiteral("Parse Overflow"));
            },
            [&](rcon::Answered&) { passwords_->answered(exchange_.entry()); },
            // The stop line follows the whole reply of the line that was out.
            [&](rcon::ReplyEnded&) { sayStopped(); },
            [&](rcon::NoReply& silent) {
                mmoOutput->appendLines({noReplyLine(silent.hostPort, silent.fte)});
                sayStopped();
            },
            [&](rcon::Blocked& blocked) {
                showBox(BoxKind::Message, fromBytes(rcon::blockedMessage(blocked.hostPort)));
                sayStopped();
            },
            [&](rcon::PasswordRefused&) {
                passwords_->refused();
                // Set before the box is queued: openNextBox() then never feeds the Release, and
                // the exchange stays on hold until the program ends.
                ending_ = true;
                showBox(BoxKind::Message, QStringLiteral("Bad Rcon Password"),
                        [this](bool) { services_.endProgram(0); });
            },
            [&](rcon::PlainConsentNeeded& needed) {
                const auto question = needed.silent ? fteSilentQuestion(needed.hostPort)
                                                    : plainTextQuestion(needed.hostPort);
                // The answer comes in a later turn of the event loop, when this outcome no longer
                // exists, so the server is copied into the callback.
                showBox(BoxKind::Question, fromBytes(question),
                        [this, server = needed.server](bool yes) {
                            feed(rcon::PlainConsent{server, yes});
                        });
            },
            [&](rcon::EntryChanged& changed) {
                // A new text fires currentTextChanged, so it passes through passwords_->entryFor()
                // and back into the exchange.
                cboServer->setEditText(fromBytes(passwords_->shownAfterChange(changed.entry)));
            },
            [&](rcon::Rejected& rejected) {
                // SendCommand() reads this once its feed() returns.
                refused_ = true;
                failed(rejected.failure);
            },
            [&](rcon::Failed& failure) { failed(failure.failure); },
            [&](rcon::NeedLine& need) { sendLineOf(need.run); },
            [&](rcon::RunFinished& finished) {
                if (const auto found = runs_.find(finished.run);
                    found != runs_.end() && finished.end == rcon::RunEnd::Stopped) {
                    // Worded before the run is erased, as the name and line count are stored with
                    // it. The text waits in stopped_ until the reply to the line that is out has
                    // ended, or is said at once when nothing is out.
                    stopped_ =
                        stoppedLine(found->second.name, finished.linesTaken, found->second.lines);
                    if (exchange_.idle()) sayStopped();
                }
                runs_.erase(finished.run);
                titlePace_.showNow();
            },
            [&](rcon::Dropped& dropped) { mmoOutput->appendLines({droppedLine(dropped.count)}); },
            [&](rcon::Names& names) {
                // Names are kept under the server that gave them, even when the entry has changed
                // since; only the popup depends on the present entry.
                completion_->addNames(names.hostPort, names.commands, names.variables);
                // The popup appears once the names are there, if the user is still typing.
                if (txtCommand->hasFocus() && names.hostPort == entryHostPort())
                    completion_->offerSoon(names.hostPort);
            },
        },
        outcome);
}

void TfrmMain::failed(const rcon::Failure& failure) {
    const auto text = failureText(failure);
    if (toldInAMessageBox(failure.kind))
        showBox(BoxKind::Message, fromBytes(text));
    else
        showBox(BoxKind::Error, errorBoxText(text.c_str()));
}

// The file is read as the run goes, a line each time the exchange wants one.
void TfrmMain::sendLineOf(rcon::RunId run) {
    // A run that is no longer in the map is answered with RunEnded, so the exchange does not wait
    // for a line that cannot come.
    const auto found = runs_.find(run);
    if (found == runs_.end()) {
        inbox_.push_back(rcon::RunEnded{run, std::nullopt});
        return;
    }
    auto& source = found->second;
    // One reader serves both kinds of run: source.file is null for pasted lines, which are taken
    // from the front of their deque. Returning false means there are no more lines.
    auto event = rcon::readRunLine<files::LineTooLong>(run, 0, source.name, [&](std::string& line) {
        if (source.file) return source.file->next(line);
        if (source.pasted.empty()) return false;
        line = std::move(source.pasted.front());
        source.pasted.pop_front();
        return true;
    });
    if (!event) {
        inbox_.push_back(rcon::RunEnded{run, std::nullopt});
        return;
    }
    // Only a real line counts as taken; a failure event from the reader leaves the title's number
    // alone.
    if (std::holds_alternative<rcon::Line>(*event)) {
        ++found->second.taken;
        showProgress();
    }
    inbox_.push_back(std::move(*event));
}

void TfrmMain::sayStopped() {
    // The exchange empties stopped_ as it is read, so the line appears once although several
    // outcomes call this.
    if (stopped_) mmoOutput->appendLines({*std::exchange(stopped_, std::nullopt)});
}

void TfrmMain::showProgress() {
    titlePace_.changed();
}

// Gives "Telvo - server.cfg 12/40" while a run goes on, "Telvo - server.cfg 12" when its length is
// not known, and plain "Telvo" when there is none.
void TfrmMain::showTitle() {
    // The run that reads now is the oldest one still going.
    QString title = QStringLiteral("Telvo");
    if (!runs_.empty()) {
        // arg() below works on the literal alone, so a file name that contains %1 is shown as it
        // is.
        const auto& run = runs_.begin()->second;
        // A pipe or a file that fails part way has no count ahead.
        title += QStringLiteral(" - ") + fromBytes(run.name) + QStringLiteral(" %1").arg(run.taken);
        if (run.lines > 0) title += QStringLiteral("/%1").arg(run.lines);
    }
    if (windowTitle() != title) setWindowTitle(title);
}

void TfrmMain::expired() {
    // Set by hand because this does not go through feed(): events fed by the handlers must queue
    // up for the handleInbox() that follows.
    carryingOut_ = true;
    guarded([this] {
        carryOut(exchange_.handleExpiry(now()));
        handleInbox();
    });
    carryingOut_ = false;
    scheduleExpiry();
}

void TfrmMain::scheduleExpiry() {
    const auto at = exchange_.expiry();
    // With no deadline the timer stops and armedFor_ is emptied, so an old instant cannot pass for
    // one still armed.
    if (!at) {
        exchangeTimer_.stop();
        armedFor_.reset();
        return;
    }
    // A timer armed for an earlier instant stays: it finds nothing due then and is armed
    // again. Re-arming it on every line of a run would cost each round trip its share.
    if (exchangeTimer_.isActive() && armedFor_ && *armedFor_ <= *at) return;
    // Reached when no timer runs or the new deadline is earlier. Armed for 500 with 900 wanted,
    // the timer stays, fires at 500 and is then armed for 900; with 300 wanted it is restarted
    // here.
    armedFor_ = *at;
    // A deadline already past gives a wait of 0, so it is handled in a coming turn of the event
    // loop, not inside this call.
    const auto wait = std::max<std::int64_t>(0, (*at - now().steady).count());
    // The wait is capped at a day, which fits an int. A timer that fires before a later deadline
    // finds nothing due and is armed again.
    exchangeTimer_.start(static_cast<int>(std::min<std::int64_t>(wait, 24 * 3600 * 1000)));
}

// The answer may come after the window is gone: the guarded pointer is then null and the answer is
// dropped. One that comes within this call is merely queued, as an outcome is being carried out.
void TfrmMain::lookUp(const std::string& host) {
    QPointer<TfrmMain> alive(this);
    resolver_.lookupHost(fromBytes(host), [alive](const QList<QHostAddress>& found) {
        if (alive) alive->feed(rcon::Resolved{firstIPv4(found)});
    });
}

void TfrmMain::showBox(BoxKind kind, const QString& text, std::function<void(bool)> closed) {
    // Asked before the box is queued. Only the first box holds the exchange and schedules the
    // opening; openNextBox() goes on to the others by itself.
    const bool first = !anyBox();
    boxes_.push_back(Box{kind, text, std::move(closed)});
    if (!first) return;
    feed(rcon::Hold{});
    QTimer::singleShot(0, this, &TfrmMain::openNextBox);
}

// A box opens in its own turn of the event loop: never inside the handling of
// an event, so every event before it is fully carried out.
void TfrmMain::openNextBox() {
    // A modal box runs an event loop of its own, in which this can be called again; boxOpen_ keeps
    // a second box from opening over the first.
    if (boxes_.empty() || boxOpen_) return;
    auto box = std::move(boxes_.front());
    boxes_.pop_front();
    bool yes = false;
    // A closed window shows no more boxes; each counts as closed at once.
    if (!closed_) {
        boxOpen_ = true;
        switch (box.kind) {
            case BoxKind::Message:
                services_.showMessage(box.text);
                break;
            case BoxKind::Error:
                services_.showError(box.text);
                break;
            case BoxKind::Question:
                yes = services_.askYesNo(box.text);
                break;
        }
        boxOpen_ = false;
    }
    // The callback runs before the Release, so a consent reaches the exchange while it still
    // holds. For a message, and for a question that a closed window never showed, the answer is
    // false.
    if (box.closed) box.closed(yes);
    if (!boxes_.empty())
        QTimer::singleShot(0, this, &TfrmMain::openNextBox);
    else if (!ending_)
        feed(rcon::Release{});
}

void TfrmMain::nmudpDataReceived() {
    // While the delivery timer is running an earlier batch is still being worked off, and the new
    // datagrams are taken in that turn.
    if (!deliveryTimer_.isActive()) deliverReplies();
}

// Works through the queued replies for about 20 ms and leaves the rest to the zero timer, so a
// long burst does not freeze the window. The time is checked between replies: one that is slow
// runs to its end.
void TfrmMain::deliverReplies() {
    constexpr qint64 kDeliveryBudgetMs = 20;
    QElapsedTimer stretch;
    stretch.start();
    carryingOut_ = true;
    guarded([&] {
        while (exchange_.hasQueued() && stretch.elapsed() < kDeliveryBudgetMs) {
            carryOut(exchange_.deliverNext(now()));
            // Events raised by one reply are handled before the next reply is delivered, which
            // keeps cause and effect in order.
            handleInbox();
        }
    });
    carryingOut_ = false;
    scheduleExpiry();
    // Also reached after a failure, so one bad reply does not strand those behind it.
    if (exchange_.hasQueued()) deliveryTimer_.start();
}

// A server list that cannot be read is reported, and the window carries on without it.
void TfrmMain::FormCreate() {
    try {
        loadServerList();
    } catch (const std::exception& error) {
        report(error);
    }
    mmoOutput->clearLines();
    // Set here as well because, with no list, the box's text never changed and its signal never
    // came.
    exchange_.setEntry(passwords_->entryFor(toBytes(cboServer->currentText())));
}

void TfrmMain::loadServerList() {
    const auto path = files::firstRegularFile(files::serversFileCandidates());
    // Having no servers file is no error: the box stays empty for typing.
    if (!path) return;
    try {
        files::TextLineReader reader(*path);
        std::string line;
        // A list item ends at a NUL byte, as the box's text would.
        while (reader.next(line)) cboServer->addItem(fromBytes(cutAtNul(std::move(line))));
        if (cboServer->count() > 0) cboServer->setCurrentIndex(0);
    } catch (...) {
        // The box selects the first item as it is added; after a failure none is.
        cboServer->setCurrentIndex(-1);
        // Only the selection is taken back; the items read before the failure stay in the list.
        // FormCreate() reports the exception.
        cboServer->setEditText({});
        throw;
    }
}

// False means the exchange rejected the command while this call ran. One that passwords_ holds
// back counts as accepted.
bool TfrmMain::SendCommand(const std::string& command) {
    refused_ = false;
    feed(rcon::Typed{command});
    return !refused_;
}

void TfrmMain::sendConfigFile(const QString& path) {
    try {
        // Qt's path is turned into the bytes the file system uses for the name.
        const auto localPath = QFile::encodeName(path).toStdString();
        // Opened before the run gets a number, so a file that fails to open leaves nothing in
        // runs_.
        auto file = std::make_unique<files::ConfigFile>(localPath);
        const auto run = ++runsStarted_;
        const auto name = toBytes(QFileInfo(path).fileName());
        runs_[run] =
            ConfigRun{std::move(file), name, files::countConfigLines(localPath).value_or(0), 0, {}};
        // The run is already in runs_ when StartRun is fed below: the exchange may ask for its
        // first line before feed() returns.
        showProgress();
        feed(rcon::StartRun{run, name});
    } catch (const std::exception& error) {
        report(error);
    }
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txtCommand &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // The press is only noted; the release sends. An auto-repeated press does not count, so an
        // Enter held down since before the box had the focus sends nothing.
        if (enter && event->type() == QEvent::KeyPress && !key->isAutoRepeat())
            enterPressedInCommandBox_ = true;
        if (event->type() == QEvent::KeyPress &&
            (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
            // Up and Down walk through the history and are swallowed, so the line edit never sees
            // them.
            recall(key->key() == Qt::Key_Up);
            return true;
        }
        if (event->type() == QEvent::KeyRelease) txtCommandKeyUp(key);
    }
    // Once the focus has left, the release goes elsewhere; the noted press must not pair up with a
    // later one.
    if (watched == txtCommand && event->type() == QEvent::FocusOut)
        enterPressedInCommandBox_ = false;
    return QWidget::eventFilter(watched, event);
}

void TfrmMain::txtCommandKeyUp(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // A key held down can bring a series of releases marked as auto-repeat; only the real one goes
    // on.
    if (!enter || event->isAutoRepeat()) return;
    // The release of an Enter pressed on a box that has just closed is not a send.
    if (!std::exchange(enterPressedInCommandBox_, false)) return;
    sendCommandBox();
}

void TfrmMain::cmdSendClick() {
    sendCommandBox();
}

void TfrmMain::sendCommandBox() {
    const auto typed = txtCommand->text();
    if (!typed.isEmpty()) {
        const auto command = toBytes(typed);
        // A rejected command stays in the box to be corrected and is kept out of the history.
        if (!SendCommand(command)) return;
        history_.add(command);
    }
    txtCommand->clear();
    txtCommand->setFocus();
}

// The key under which completion names are stored, without the password: "pw@host:27500" gives
// "host:27500".
std::string TfrmMain::entryHostPort() const {
    // host:port whose password the keyring or the password box has yet to give.
    if (PasswordGate::passwordless(exchange_.entry())) return exchange_.entry();
    const auto entry = rcon::splitServerEntry(exchange_.entry());
    return entry.host + ":" + entry.portText;
}

// Typing asks the server for the names the word may become; they come in the background.
void TfrmMain::commandEdited() {
    const auto place = rcon::completionPlace(
        toBytes(txtCommand->text()), static_cast<std::size_t>(txtCommand->cursorPosition()));
    if (place.from != rcon::CompletionPlace::From::Nothing) feed(rcon::AskNames{place.prefix});
    // Offers what is known already, without waiting for the answer to AskNames; names that arrive
    // later renew the offer.
    completion_->offer(entryHostPort());
}

// However text came in (keys, the clipboard, the selection, a drop), a line break means
// several lines: they run as a file does, and the box holds one line.
void TfrmMain::commandChanged(const QString& text) {
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))) return;
    // Clearing calls this handler again, with an empty text that the test above turns away.
    txtCommand->clear();
    sendPastedLines(toBytes(text));
}

// Splits at CR, LF or CR LF and skips lines of blanks and tabs alone. In "status\r\n\nmap e1m1"
// the first line ends at 6, the next search starts at 8 and finds an empty line, and "map e1m1"
// starts at 9: two lines are sent.
void TfrmMain::sendPastedLines(const std::string& text) {
    std::deque<std::string> lines;
    std::size_t start = 0;
    // Equality is allowed so that the text after the last break is looked at too; when that is
    // empty it is skipped, and the step of 1 then ends the loop.
    while (start <= text.size()) {
        const auto end = std::min(text.find_first_of("\r\n", start), text.size());
        auto line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(std::move(line));
        // A CR LF pair ends one line.
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    if (lines.empty()) return;
    const auto run = ++runsStarted_;
    const std::string name = kPasteName;
    // Counted before the lines are moved into the run, which leaves the deque here without them.
    const auto count = lines.size();
    runs_[run] = ConfigRun{nullptr, name, count, 0, std::move(lines)};
    showProgress();
    feed(rcon::StartRun{run, name});
}

void TfrmMain::recall(bool older) {
    std::string shown;
    const bool moved =
        older ? history_.previous(toBytes(txtCommand->text()), shown) : history_.next(shown);
    // When the history does not move, the box keeps its text.
    if (moved) txtCommand->setText(fromBytes(shown));
}

void TfrmMain::cmdFileClick() {
    if (const auto path = services_.selectConfigFile()) sendConfigFile(*path);
}

void TfrmMain::cmdClearClick() {
    mmoOutput->clearLines();
}

void TfrmMain::cmdAboutClick() {
    showBox(BoxKind::Message, QString::fromLatin1(kAboutText));
}

void TfrmMain::cmdDoneClick() {
    close();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // From here on openNextBox() shows nothing: boxes still queued count as closed, and their
    // questions as answered with no.
    closed_ = true;
    event->accept();
}
