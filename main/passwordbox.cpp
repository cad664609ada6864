/*
 * Builds one dialog in the constructor and, at each ask(), resets it for a server and opens it
 * without blocking. The answer comes as the accepted or rejected signal, after which PasswordGate
 * reads hostPort(), password() and remember(). These hold until the next ask() clears them.
 */
#include "main/passwordbox.hpp"

#include <QPushButton>
#include <QVBoxLayout>

#include "main/latin1.hpp"

PasswordBox::PasswordBox(QWidget* parent)
    : QDialog(parent),
      label_(new QLabel(this)),
      password_(new QLineEdit(this)),
      remember_(new QCheckBox(QStringLiteral("&Remember in the keyring"), this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    setObjectName(QStringLiteral("passwordBox"));
    setWindowTitle(QStringLiteral("Telvo"));
    label_->setTextFormat(Qt::PlainText);
    password_->setEchoMode(QLineEdit::Password);
    password_->setAccessibleName(QStringLiteral("Rcon password"));
    remember_->setToolTip(
        QStringLiteral("Stored in the desktop keyring once the server has taken it"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(password_);
    layout->addWidget(remember_);
    layout->addWidget(buttons_);
    auto* ok = buttons_->button(QDialogButtonBox::Ok);
    // The field starts empty and textChanged fires only on a change, so OK has to be disabled once
    // by hand.
    ok->setEnabled(false);
    connect(password_, &QLineEdit::textChanged, ok,
            [ok](const QString& text) { ok->setEnabled(!text.isEmpty()); });
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void PasswordBox::ask(const std::string& hostPort) {
    hostPort_ = hostPort;
    label_->setText(QStringLiteral("Rcon password for %1:").arg(fromBytes(hostPort)));
    // Text left from the last time is removed, and the textChanged this causes disables OK again.
    password_->clear();
    remember_->setChecked(false);
    open();
    password_->setFocus();
}

std::string PasswordBox::password() const {
    return toBytes(password_->text());
}
