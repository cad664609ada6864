#include "main/startup.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QMessageBox>

#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include "main/frmmain.hpp"
#include "main/services.hpp"

namespace {

int reportStartupFailure(const UDPSockError& error) {
    const auto module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const auto text =
        startupFailureText("UDPSockError", module, imageOffset(error.raisedAt()), error.what());
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text,
                    QMessageBox::Ok);
    box.exec();
    return 1;
}

}  // namespace

QString startupFailureText(const char* className, const QString& module, std::size_t offset,
                           const char* message) {
    return QStringLiteral("Exception %1 in module %2 at %3.\n%4")
        .arg(QString::fromLatin1(className), module,
             QStringLiteral("%1").arg(offset, 8, 16, QLatin1Char('0')).toUpper(),
             errorBoxText(message));
}

std::size_t imageOffset(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return 0;
    return static_cast<std::size_t>(static_cast<const char*>(address) -
                                    static_cast<const char*>(info.dli_fbase));
}

void setUpApplication() {
    QApplication::setApplicationName(QStringLiteral("Telvo"));
    QApplication::setApplicationVersion(QStringLiteral("1.5.0.0"));
    QApplication::setDesktopFileName(QStringLiteral("telvo"));
    // The faces the layout was drawn with, where the system has other ones.
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans"));
    QFont::insertSubstitution(QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"));
    QFont::insertSubstitution(QStringLiteral("Lucida Console"), QStringLiteral("DejaVu Sans Mono"));
}

int runTelvo(int& argc, char** argv) {
    QApplication application(argc, argv);
    setUpApplication();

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
        &application,
        [] { QApplication::setWindowIcon(QIcon(QStringLiteral(":/telvo/telvo.svg"))); },
        Qt::QueuedConnection);
    return QApplication::exec();
}
