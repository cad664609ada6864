#pragma once

#include <QString>

#include <optional>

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

  private:
    // The dialog offers the file chosen last again, within the run.
    QString lastConfigFile_;
};
