#include "main/services.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

namespace {

void showBox(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, QApplication::applicationName(), text, QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

}  // namespace

QString errorBoxText(const char* message) {
    auto text = QString::fromLatin1(message);
    if (!text.isEmpty() && text.back().unicode() > u'.') text += QLatin1Char('.');
    return text;
}

void DesktopServices::showMessage(const QString& text) {
    showBox(QMessageBox::NoIcon, text);
}

void DesktopServices::showError(const QString& text) {
    showBox(QMessageBox::Critical, text);
}

std::optional<QString> DesktopServices::selectConfigFile() {
    QFileDialog dialog(nullptr, QStringLiteral("Select Server Config File.."),
                       lastConfigFile_.isEmpty() ? QStringLiteral(".") : lastConfigFile_,
                       QStringLiteral("All Files (*)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    lastConfigFile_ = dialog.selectedFiles().constFirst();
    return lastConfigFile_;
}

void DesktopServices::endProgram(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}
