#pragma once

#include <QString>

#include <optional>

#include "files/pace_file.hpp"
#include "rcon/pacing.hpp"

// How the window talks to the user and to the desktop; tests pass fakes that
// record what was shown and answer at once.
class WindowServices {
  public:
    virtual ~WindowServices() = default;
    // Modal box, no icon, one OK button.
    virtual void showMessage(const QString& text) = 0;
    // Modal box with the error icon, for errors a handler doesn't catch itself.
    virtual void showError(const QString& text) = 0;
    // Modal Yes/No question; No is the default and the Escape answer.
    virtual bool askYesNo(const QString& text) = 0;
    // The file dialog for a config file to send; nothing when cancelled.
    virtual std::optional<QString> selectConfigFile() = 0;
    // Ends the program at once with this status.
    virtual void endProgram(int status) = 0;
    // Where the packets of every Telvo on this computer are counted together; none, this
    // window's count is its own.
    virtual rcon::SharedPace* sharedPace() { return nullptr; }
};

// An error's message as the error box shows it: "." closes it unless its last
// character already sorts at or below ".".
QString errorBoxText(const char* message);

// The real boxes and dialog.
class DesktopServices : public WindowServices {
  public:
    void showMessage(const QString& text) override;
    void showError(const QString& text) override;
    bool askYesNo(const QString& text) override;
    std::optional<QString> selectConfigFile() override;
    [[noreturn]] void endProgram(int status) override;
    rcon::SharedPace* sharedPace() override { return &pace_; }

  private:
    // The user's pace file, which telvo-rcon counts in too.
    files::PaceLedger pace_{files::pacePathOfProcess()};
    // The dialog offers the file chosen last again, within the run.
    QString lastConfigFile_;
};
