/*
 * Keeps requests to an entry without a password back until one is known, then lets them go in the
 * order they came. holds() queues a request and starts lookUp(), whose worker thread posts the
 * outcome back as found() or unavailable(); found() without a password opens the box, which ends
 * in given() or dropHeld(). Passwords live in known_ under their host:port, and release() sends
 * the queue only if the server box still shows that server. A password to be remembered waits in
 * toStore_ until answered() sees a reply made with it; refused() cancels that.
 */
#include "main/passwordgate.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <cctype>
#include <utility>

#include "main/passwordbox.hpp"
#include "rcon/entry.hpp"

namespace {

const char* const kInstead =
    " Write the password into the server box as password@host:port to send without the "
    "keyring.";

bool waitsForPassword(const rcon::Event& event) {
    return std::holds_alternative<rcon::Typed>(event) ||
           std::holds_alternative<rcon::StartRun>(event) ||
           std::holds_alternative<rcon::AskNames>(event);
}

// Turns an error text into a sentence: "keyring locked" becomes "Keyring locked." The cast is
// needed because toupper() is undefined for a negative char.
QString sentence(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.ends_with('.')) text += '.';
    return QString::fromUtf8(text);
}

}  // namespace

PasswordGate::PasswordGate(QWidget* window, Window hooks)
    : QObject(window), window_(std::move(hooks)), box_(new PasswordBox(window)) {
    connect(box_, &QDialog::accepted, this, &PasswordGate::given);
    connect(box_, &QDialog::rejected, this, &PasswordGate::dropHeld);
}

PasswordGate::~PasswordGate() = default;

bool PasswordGate::passwordless(const std::string& entry) {
    // The "-@" supplies a password, so whether the entry is usable rests on its host and port
    // alone.
    return entry.find('@') == std::string::npos && rcon::splitServerEntry("-@" + entry).usable;
}

std::string PasswordGate::entryFor(const std::string& shown) const {
    if (!passwordless(shown)) return shown;
    const auto known = known_.find(shown);
    return known == known_.end() ? shown : known->second.password + "@" + shown;
}

bool PasswordGate::holds(rcon::Event& event) {
    if (!waitsForPassword(event)) return false;
    const auto shown = window_.shown();
    if (!passwordless(shown) || known_.contains(shown)) return false;
    // Typing asks for names: never a reason to open the keyring or the box.
    if (std::holds_alternative<rcon::AskNames>(event)) return true;
    // The event is moved from only here; when the answer is false the caller still has it whole.
    // Later requests join the queue without a second lookup.
    held_.push_back(std::move(event));
    if (!lookingUp_ && !box_->isVisible()) lookUp(shown);
    return true;
}

void PasswordGate::lookUp(const std::string& hostPort) {
    lookingUp_ = hostPort;
    QPointer<PasswordGate> self(this);
    worker_.post([self, hostPort] {
        std::optional<std::string> password;
        std::optional<std::string> failure;
        try {
            password = keyring::lookUp(hostPort);
        } catch (const keyring::Unavailable& error) {
            failure = error.what();
        }
        // Back on the window's thread; dropped if the window has gone.
        QMetaObject::invokeMethod(
            self.data(),
            [self, hostPort, password = std::move(password), failure = std::move(failure)] {
                if (!self) return;
                if (failure)
                    self->unavailable(*failure);
                else
                    self->found(hostPort, password);
            },
            Qt::QueuedConnection);
    });
}

void PasswordGate::found(const std::string& hostPort, const std::optional<std::string>& password) {
    lookingUp_.reset();
    if (password && !password->empty()) {
        // Filled before release(), which reads the password back through entryFor().
        known_[hostPort] = Known{*password, true};
        release(hostPort);
        return;
    }
    // The user may have turned to another server during the lookup; the box must not ask about one
    // no longer shown.
    if (window_.shown() != hostPort) {
        dropHeld();
        return;
    }
    box_->ask(hostPort);
}

void PasswordGate::unavailable(const std::string& message) {
    lookingUp_.reset();
    dropHeld();
    window_.tell(sentence(message) + QString::fromLatin1(kInstead));
}

void PasswordGate::given() {
    const auto& hostPort = box_->hostPort();
    const auto password = box_->password();
    known_[hostPort] = Known{password, box_->remember()};
    if (box_->remember()) toStore_ = ToStore{hostPort, password};
    release(hostPort);
}

// What waited goes now, if the box still names that server; else it is dropped.
void PasswordGate::release(const std::string& hostPort) {
    if (window_.shown() != hostPort) {
        dropHeld();
        return;
    }
    // The entry with its password has to be in place before the queue is fed. Emptying held_ first
    // lets feed() come back to holds() without changing the list being walked.
    window_.useEntry(entryFor(hostPort));
    auto held = std::exchange(held_, {});
    for (auto& event : held) window_.feed(std::move(event));
}

void PasswordGate::dropHeld() {
    for (const auto& event : std::exchange(held_, {}))
        if (const auto* run = std::get_if<rcon::StartRun>(&event)) window_.runDropped(run->run);
}

std::string PasswordGate::shownAfterChange(const std::string& entry) {
    const auto shown = window_.shown();
    const auto known = known_.find(shown);
    if (!passwordless(shown) || known == known_.end()) return entry;
    const auto split = rcon::splitServerEntry(entry);
    // A changed password is used from now on but, like a new one, reaches the keyring only after
    // an answer.
    known->second.password = split.password;
    if (known->second.keyring && !split.password.empty()) toStore_ = ToStore{shown, split.password};
    return shown;
}

void PasswordGate::answered(const std::string& entry) {
    // Password and server must both match, so an answer to a request made with another entry
    // stores nothing.
    if (toStore_ && entry == toStore_->password + "@" + toStore_->hostPort)
        store(*std::exchange(toStore_, std::nullopt));
}

void PasswordGate::refused() {
    toStore_.reset();
}

void PasswordGate::store(ToStore what) {
    QPointer<PasswordGate> self(this);
    worker_.post([self, what = std::move(what)] {
        try {
            keyring::store(what.hostPort, what.password);
        } catch (const keyring::Unavailable& error) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, message = std::string(error.what())] {
                    if (self)
                        self->window_.tell(sentence(message) +
                                           QStringLiteral(" The password was not stored."));
                },
                Qt::QueuedConnection);
        }
    });
}
