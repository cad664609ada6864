#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keyring/keyring.hpp"
#include "rcon/exchange.hpp"

class PasswordBox;
class QWidget;

// A server entry written host:port, without a password: its password comes from the
// desktop keyring, else from the password box, and is kept for the run in memory alone.
// The server box goes on showing host:port. What was sent to such an entry waits here
// until its password is known; a password the user asks to remember goes to the keyring
// once the server has answered a request made with it.
class PasswordGate : public QObject {
    Q_OBJECT

  public:
    struct Window {
        // The server box's text now.
        std::function<std::string()> shown;
        // The exchange's entry is this now, password and all.
        std::function<void(const std::string& entry)> useEntry;
        std::function<void(rcon::Event event)> feed;
        // A message box, for a keyring that can't be used.
        std::function<void(const QString& text)> tell;
        // A file run that waited for a password will never start.
        std::function<void(rcon::RunId run)> runDropped;
    };

    PasswordGate(QWidget* window, Window hooks);
    ~PasswordGate() override;

    // host:port without "@" and with both parts: an entry whose password is kept elsewhere.
    static bool passwordless(const std::string& entry);

    // What the exchange takes when the server box shows `shown`.
    std::string entryFor(const std::string& shown) const;
    // Takes a command, a file run or a names request that must wait for the password of
    // the entry shown; true when it was taken (a names request is dropped).
    bool holds(rcon::Event& event);
    // What the server box shows after a password change made the exchange's entry `entry`.
    std::string shownAfterChange(const std::string& entry);
    // A request to the exchange's entry `entry` was answered / the password was refused.
    void answered(const std::string& entry);
    void refused();

    PasswordBox* passwordBox() const { return box_; }
    // Runs `done` on the keyring's thread once everything asked of the keyring before it
    // is done; for tests, which wait for it.
    void afterKeyring(std::function<void()> done) { worker_.post(std::move(done)); }

  private:
    struct Known {
        std::string password;
        // Kept in the keyring, or to be: a password change is stored there too.
        bool keyring = false;
    };
    struct ToStore {
        std::string hostPort;
        std::string password;
    };

    void lookUp(const std::string& hostPort);
    void found(const std::string& hostPort, const std::optional<std::string>& password);
    void unavailable(const std::string& message);
    void given();
    void release(const std::string& hostPort);
    void dropHeld();
    void store(ToStore what);

    Window window_;
    PasswordBox* box_;
    std::map<std::string, Known> known_;
    std::vector<rcon::Event> held_;
    std::optional<std::string> lookingUp_;
    std::optional<ToStore> toStore_;
    // Last: its thread is joined before anything it reports to goes.
    keyring::Worker worker_;
};
