#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>

#include <string>

// Asks for the rcon password of a server entry that has none, the text hidden as it is
// typed. Opened with open(): the window's loop goes on while it is up.
class PasswordBox : public QDialog {
    Q_OBJECT

  public:
    explicit PasswordBox(QWidget* parent);

    // Empties the box and opens it for the server at `hostPort`.
    void ask(const std::string& hostPort);
    const std::string& hostPort() const { return hostPort_; }
    // Latin-1 bytes, as everything sent.
    std::string password() const;
    bool remember() const { return remember_->isChecked(); }

    QLabel* label() const { return label_; }
    QLineEdit* passwordEdit() const { return password_; }
    QCheckBox* rememberBox() const { return remember_; }
    QDialogButtonBox* buttons() const { return buttons_; }

  private:
    std::string hostPort_;
    QLabel* label_;
    QLineEdit* password_;
    QCheckBox* remember_;
    QDialogButtonBox* buttons_;
};
