#include "main/frmmain.hpp"

#include <QCloseEvent>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include <cmath>
#include <exception>

#include "files/textlines.hpp"
#include "main/latin1.hpp"
#include "rcon/entry.hpp"
#include "rcon/port.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"

namespace {

const char* const kAboutText = "Telvo v1.5 - Copyright (C) 2026 The Telvo developers";
const char* const kServerListFile = "servers";

// The layout is drawn for 96 pixels per inch and a 13-pixel line of the window's font.
constexpr int kDesignDpi = 96;
constexpr int kDesignLineHeight = 13;

struct Placement {
    QWidget* widget;
    QRect rect;
};

QFont pixelFont(const char* family, int designPixels, double dpiScale) {
    QFont font(QString::fromLatin1(family));
    font.setPixelSize(static_cast<int>(std::lround(designPixels * dpiScale)));
    return font;
}

QRect scaled(const QRect& rect, double factor) {
    const auto scale = [factor](int value) {
        return static_cast<int>(std::lround(value * factor));
    };
    return {scale(rect.x()), scale(rect.y()), scale(rect.width()), scale(rect.height())};
}

std::string cutAtNul(std::string line) {
    line.resize(std::min(line.find('\0'), line.size()));
    return line;
}

}  // namespace

TfrmMain::TfrmMain(WindowServices& services, HostResolver& resolver, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      nmudp(resolver, this),
      services_(services) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Telvo"));
    createControls();
    layOutControls();
    connectHandlers();
}

void TfrmMain::createControls() {
    Label2 = new QLabel(QStringLiteral("Rcon@Server:Port"), this);
    cboServer = new QComboBox(this);
    cboServer->setEditable(true);
    cboServer->setCompleter(nullptr);
    // The list holds what the "servers" file gave; typing never adds to it.
    cboServer->setInsertPolicy(QComboBox::NoInsert);
    Label2->setBuddy(cboServer);

    Label1 = new QLabel(QStringLiteral("Command"), this);
    txtCommand = new QLineEdit(this);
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
    for (std::size_t i = 1; i < std::size(tabOrder); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);
}

void TfrmMain::layOutControls() {
    const auto* screen = QGuiApplication::primaryScreen();
    const double dpiScale = screen ? screen->logicalDotsPerInch() / kDesignDpi : 1.0;
    setFont(pixelFont("MS Sans Serif", 11, dpiScale));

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
    mmoOutput->setFont(pixelFont("Lucida Console", 13, dpiScale * factor));
    setFixedSize(scaled(QRect(0, 0, 473, 388), factor).size());
    if (screen) move(screen->availableGeometry().center() - rect().center());
}

void TfrmMain::connectHandlers() {
    txtCommand->installEventFilter(this);
    connect(cmdSend, &QPushButton::clicked, this, &TfrmMain::cmdSendClick);
    connect(cmdFile, &QPushButton::clicked, this, &TfrmMain::cmdFileClick);
    connect(cmdClear, &QPushButton::clicked, this, &TfrmMain::cmdClearClick);
    connect(cmdAbout, &QPushButton::clicked, this, &TfrmMain::cmdAboutClick);
    connect(cmdDone, &QPushButton::clicked, this, &TfrmMain::cmdDoneClick);
    connect(&nmudp, &TNMUDP::DataReceived, this, &TfrmMain::nmudpDataReceived);
}

template <typename Handler>
bool TfrmMain::runHandler(Handler&& handler) {
    ++handlersRunning_;
    bool completed = true;
    try {
        handler();
    } catch (const std::exception& error) {
        completed = false;
        if (!closePending_) services_.showError(errorBoxText(error.what()));
    }
    --handlersRunning_;
    if (handlersRunning_ == 0 && closePending_) close();
    return completed;
}

void TfrmMain::showMessage(const QString& text) {
    // While the window waits to close, a box would only hold it open.
    if (!closePending_) services_.showMessage(text);
}

void TfrmMain::FormCreate() {
    runHandler([this] {
        loadServerList();
        mmoOutput->clearLines();
    });
}

void TfrmMain::loadServerList() {
    if (!files::regularFileExists(kServerListFile)) return;
    try {
        files::TextLineReader reader(kServerListFile);
        std::string line;
        // A list item ends at a NUL byte, as the box's text would.
        while (reader.next(line)) cboServer->addItem(fromBytes(cutAtNul(std::move(line))));
        if (cboServer->count() > 0) cboServer->setCurrentIndex(0);
    } catch (...) {
        // The box selects the first item as it is added; after a failure none is.
        cboServer->setCurrentIndex(-1);
        cboServer->setEditText({});
        throw;
    }
}

void TfrmMain::SendCommand(const std::string& command) {
    const auto entry = rcon::splitServerEntry(toBytes(cboServer->currentText()));
    if (!entry.usable) return;
    if (const auto rewritten = rcon::rewriteServerEntry(command, entry.host, entry.portText))
        cboServer->setEditText(fromBytes(*rewritten));

    nmudp.RemoteHost = entry.host;
    nmudp.RemotePort = rcon::portNumber(entry.portText);
    const auto request = rcon::buildRequest(entry.password, command);
    try {
        nmudp.SendBuffer(request);
    } catch (const UDPSockError&) {
        showMessage(QStringLiteral("Invalid Server Address"));
    }
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txtCommand && event->type() == QEvent::KeyRelease)
        txtCommandKeyUp(static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

void TfrmMain::txtCommandKeyUp(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !event->isAutoRepeat()) sendCommandBox();
}

void TfrmMain::cmdSendClick() {
    sendCommandBox();
}

void TfrmMain::sendCommandBox() {
    const auto typed = txtCommand->text();
    if (!typed.isEmpty() && !runHandler([&] { SendCommand(toBytes(typed)); })) return;
    // What the user typed while a lookup kept the send waiting is theirs to keep.
    if (txtCommand->text() == typed) txtCommand->clear();
    txtCommand->setFocus();
}

void TfrmMain::cmdFileClick() {
    runHandler([this] {
        const auto path = services_.selectConfigFile();
        if (!path) return;
        files::TextLineReader reader(QFile::encodeName(*path).toStdString());
        std::string line;
        while (reader.next(line)) SendCommand(line);
    });
}

void TfrmMain::cmdClearClick() {
    mmoOutput->clearLines();
}

void TfrmMain::cmdAboutClick() {
    showMessage(QString::fromLatin1(kAboutText));
}

void TfrmMain::cmdDoneClick() {
    close();
}

void TfrmMain::nmudpDataReceived(const QByteArray& bytes, const QHostAddress& from, quint16 port) {
    const auto last = nmudp.lastDestination();
    if (!last || from.toIPv4Address() != last->address || port != last->port) return;

    runHandler([&] {
        const std::string_view datagram(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const auto reply = rcon::replyToLines(datagram);
        mmoOutput->appendLines(reply.lines);
        if (reply.overflow) {
            showMessage(QStringLiteral("Parse Overflow"));
            return;
        }
        if (rcon::isBadPasswordReply(datagram)) {
            showMessage(QStringLiteral("Bad Rcon Password"));
            services_.endProgram(0);
        }
    });
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    if (handlersRunning_ > 0) {
        closePending_ = true;
        event->ignore();
        return;
    }
    event->accept();
}
