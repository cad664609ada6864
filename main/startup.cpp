/*
 * Runs the program from its command line to its exit status. runTelvo() answers the help and
 * version options before any Qt object exists; otherwise it makes the application under a watch
 * that holds Qt's messages, sets it up, then builds and shows the main window. A socket error
 * while the window is built becomes a text on stderr and in a box, and status 1. The functions
 * outside the anonymous namespace build texts or read arguments handed to them, so the environment
 * is read in one helper only.
 */
#include "main/startup.hpp"

#include <QAccessible>
#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QMessageBox>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "main/frmmain.hpp"
#include "main/serverbox.hpp"
#include "main/services.hpp"
#include "telvo/version.hpp"

namespace {

// Qt reports a platform that cannot start with qFatal(), which aborts and dumps
// core. While the application is being made, Qt's messages are held back: a
// fatal one ends the program with status 1 and `failureLine`, or with Qt's own
// report where there is none; otherwise they go on as they came.
class PlatformStartWatch {
  public:
    explicit PlatformStartWatch(std::optional<std::string> failureLine)
        : failureLine_(std::move(failureLine)) {
        // Set before the handler goes in: hold() is static and reaches the watch through this
        // pointer alone. The destructor undoes the two in reverse order, so one watch may live at
        // a time.
        active_ = this;
        previous_ = qInstallMessageHandler(&PlatformStartWatch::hold);
    }
    ~PlatformStartWatch() {
        // The earlier handler goes back first, so a message raised during the replay below goes
        // straight to it and held_ does not grow under the loop.
        qInstallMessageHandler(previous_);
        active_ = nullptr;
        for (const auto& message : held_) pass(message);
    }
    PlatformStartWatch(const PlatformStartWatch&) = delete;
    PlatformStartWatch& operator=(const PlatformStartWatch&) = delete;

  private:
    // Owns copies of the category and text, since a held message outlives the handler call that
    // brought it.
    struct HeldMessage {
        QtMsgType type;
        std::string category;
        QString text;
    };

    static void hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        HeldMessage message{type, context.category ? context.category : "", text};
        // fail() does not return, so a fatal message is never stored and the destructor never
        // replays one.
        if (type == QtFatalMsg) active_->fail(message);
        active_->held_.push_back(std::move(message));
    }

    void pass(const HeldMessage& message) const {
        // File, line and function are not kept, and a category stored as empty goes back as null.
        const QMessageLogContext context(
            nullptr, 0, nullptr, message.category.empty() ? nullptr : message.category.c_str());
        previous_(message.type, context, message.text);
    }

    [[noreturn]] void fail(const HeldMessage& fatal) const {
        // With a failure line the held messages are dropped and that line stands alone; without
        // one they are passed on in their order, the fatal one last.
        if (failureLine_) {
            std::fprintf(stderr, "%s\n", failureLine_->c_str());
        } else {
            for (const auto& message : held_) pass(message);
            pass(fatal);
        }
        // std::_Exit() need not flush the stdio buffers, so it is done here.
        std::fflush(nullptr);
        // Not exit(): Qt is half made and its static objects must not be torn down.
        std::_Exit(1);
    }

    // Qt's handler is a plain function; it finds the watch here.
    static inline PlatformStartWatch* active_ = nullptr;
    std::optional<std::string> failureLine_;
    QtMessageHandler previous_ = nullptr;
    std::vector<HeldMessage> held_;
};

std::optional<std::string> platformFailureLine(int argc, const char* const* argv) {
    if (platformChosen(argc, argv, std::getenv("QT_QPA_PLATFORM"))) return std::nullopt;
    return noDisplayText(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
}

// 0 when all of `text` reached standard output.
int printToStandardOutput(const std::string& text) {
    // The result of fputs() can be ignored: a failed write sets the stream's error flag, and
    // flushing brings out errors, such as a full disk, that buffering would hide until exit.
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

// An empty value counts as not set, as it does for QT_QPA_PLATFORM in platformChosen().
std::string describeVariable(const char* name, const char* value) {
    if (value == nullptr || *value == '\0') return std::string(name) + " not set";
    return std::string(name) + "=" + value;
}

// Needs the QApplication to exist, for the file name and the box. The text goes to stderr first
// because exec() blocks until the box is closed.
int reportStartupFailure(const UDPSockError& error) {
    const auto module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const auto text =
        startupFailureText("UDPSockError", module, imageOffset(error.raisedAt()), error.what());
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text,
                    QMessageBox::Ok);
    // Keeps Qt from reading anything in the error's message as rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return 1;
}

}  // namespace

QString startupFailureText(const char* className, const QString& module, std::size_t offset,
                           const char* message) {
    // One arg() call takes all four strings, so a "%1" inside the message is not replaced in its
    // turn. The offset is padded to eight hex digits: 0x1a2b gives 00001A2B.
    return QStringLiteral("Exception %1 in module %2 at %3.\n%4")
        .arg(QString::fromLatin1(className), module,
             QStringLiteral("%1").arg(offset, 8, 16, QLatin1Char('0')).toUpper(),
             errorBoxText(message));
}

std::size_t imageOffset(const void* address) {
    Dl_info info{};
    // Zero stands for an address that is null or lies in no loaded object. Otherwise the load base
    // is taken off: 0x401a2b in an image at 0x400000 gives 0x1a2b, the same wherever the image is
    // loaded.
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return 0;
    return static_cast<std::size_t>(static_cast<const char*>(address) -
                                    static_cast<const char*>(info.dli_fbase));
}

StartupRequest startupRequest(int argc, const char* const* argv) {
    // The first match wins, so "--version --help" prints the version. Other arguments are passed
    // over without complaint and left for Qt.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") return StartupRequest::PrintHelp;
        if (argument == "--version") return StartupRequest::PrintVersion;
    }
    return StartupRequest::RunWindow;
}

std::string helpText() {
    return "Usage: telvo [QT-OPTION...]\n"
           "       telvo --help | --version\n"
           "\n"
           "Telvo is a desktop console for administrators of QuakeWorld game servers:\n"
           "it sends remote-console (rcon) commands over UDP and shows what the server\n"
           "prints back.\n"
           "\n"
           "The server box offers the entries (password@host:port, one a line) of the\n"
           "file \"servers\" in the working directory, else of\n"
           "$XDG_CONFIG_HOME/telvo/servers (~/.config/telvo/servers when XDG_CONFIG_HOME\n"
           "is unset).\n"
           "\n"
           "An entry host:port, without a password, takes its password from the desktop\n"
           "keyring (Secret Service items service=telvo server=HOST:PORT); when the\n"
           "keyring holds none, a password box asks, and can remember it there once the\n"
           "server has answered.\n"
           "\n"
           "Qt's standard options apply, such as -platform NAME, -display DISPLAY and\n"
           "-style STYLE.\n"
           "\n"
           "  -h, --help     print this help and exit\n"
           "      --version  print the version and exit\n"
           "\n"
           "See telvo(1).\n";
}

std::string versionText() {
    return std::string("telvo ") + telvo::kVersion + "\n";
}

bool platformChosen(int argc, const char* const* argv, const char* qpaPlatform) {
    if (qpaPlatform != nullptr && *qpaPlatform != '\0') return true;
    for (int i = 1; i < argc; ++i) {
        // Qt takes its options with one dash or two.
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

std::string noDisplayText(const char* display, const char* waylandDisplay) {
    // With DISPLAY unset and WAYLAND_DISPLAY at wayland-0 the brackets hold "DISPLAY not set,
    // WAYLAND_DISPLAY=wayland-0".
    return "telvo: cannot connect to a display (" + describeVariable("DISPLAY", display) + ", " +
           describeVariable("WAYLAND_DISPLAY", waylandDisplay) + ")";
}

void setUpApplication() {
    QApplication::setApplicationName(QStringLiteral("Telvo"));
    QApplication::setApplicationVersion(QString::fromLatin1(telvo::kVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(telvo::kApplicationId));
    // The faces the layout was drawn with, where the system has other ones.
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans"));
    QFont::insertSubstitution(QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"));
    QFont::insertSubstitution(QStringLiteral("Lucida Console"), QStringLiteral("DejaVu Sans Mono"));
    // Installed before the window is made, so that its server box gets this interface from the
    // first time one is asked for.
    QAccessible::installFactory(ServerBoxAccessible::create);
}

// argc is a reference because QApplication keeps one for its whole life and lowers the count as it
// takes out its own options.
int runTelvo(int& argc, char** argv) {
    switch (startupRequest(argc, argv)) {
        case StartupRequest::PrintHelp:
            return printToStandardOutput(helpText());
        case StartupRequest::PrintVersion:
            return printToStandardOutput(versionText());
        case StartupRequest::RunWindow:
            break;
    }
    // Declared outside the block so the application outlives the watch, which covers the
    // construction only.
    std::optional<QApplication> application;
    {
        // The failure line is worked out before QApplication is made, which removes a -platform
        // option from argv.
        const PlatformStartWatch watch(platformFailureLine(argc, argv));
        application.emplace(argc, argv);
    }
    setUpApplication();

    // Both are declared before the window, which is handed references to them, and so are
    // destroyed after it.
    DesktopServices services;
    QtHostResolver resolver;
    std::unique_ptr<TfrmMain> window;
    try {
        window = std::make_unique<TfrmMain>(services, resolver);
    } catch (const UDPSockError& error) {
        return reportStartupFailure(error);
    }
    window->FormCreate();
    window->show();
    window->cboServer->setFocus();
    // Drawing the icon loads the SVG support; the window need not wait for it.
    QMetaObject::invokeMethod(
        &*application,
        [] { QApplication::setWindowIcon(QIcon(QStringLiteral(":/telvo/telvo.svg"))); },
        Qt::QueuedConnection);
    // The queued icon call above runs once this loop is turning.
    return QApplication::exec();
}
