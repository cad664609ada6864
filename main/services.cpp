/*
 * Shows the window's message boxes and file dialog, and ends the process on request. The three
 * kinds of box share one helper, which fixes plain text and the answer given when a box is
 * dismissed. The path chosen last is the only state kept between calls.
 */
#include "main/services.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

namespace {

// What a user typed or a server sent is never taken for markup.
int showBox(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
            QMessageBox::StandardButton safe) {
    QMessageBox box(icon, QApplication::applicationName(), text, buttons);
    box.setTextFormat(Qt::PlainText);
    // Escape and closing the box give the same answer as Enter on the default button, so
    // dismissing a question counts as No.
    box.setEscapeButton(safe);
    box.setDefaultButton(safe);
    return box.exec();
}

}  // namespace

QString errorBoxText(const char* message) {
    auto text = QString::fromLatin1(message);
    // "Timed out" gains a full stop; "Failed!" does not, as '!' (0x21) sorts below '.' (0x2E).
    if (!text.isEmpty() && text.back().unicode() > u'.') text += QLatin1Char('.');
    return text;
}

void DesktopServices::showMessage(const QString& text) {
    showBox(QMessageBox::NoIcon, text, QMessageBox::Ok, QMessageBox::Ok);
}

void DesktopServices::showError(const QString& text) {
    showBox(QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool DesktopServices::askYesNo(const QString& text) {
    return showBox(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::No) == QMessageBox::Yes;
}

std::optional<QString> DesktopServices::selectConfigFile() {
    QFileDialog dialog(nullptr, QStringLiteral("Select Server Config File.."),
                       lastConfigFile_.isEmpty() ? QStringLiteral(".") : lastConfigFile_,
                       QStringLiteral("All Files (*)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setSizeGripEnabled(true);
    // Cancelling returns before the assignment, so the path remembered earlier stays.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    lastConfigFile_ = dialog.selectedFiles().constFirst();
    return lastConfigFile_;
}

void DesktopServices::endProgram(int status) {
    // _Exit() runs no destructors or exit handlers and need not flush stdio, so buffered output is
    // written first.
    std::fflush(nullptr);
    std::_Exit(status);
}
