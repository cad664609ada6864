#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QMap>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "main/nmudp.hpp"
#include "main/services.hpp"
#include "rcon/hashed.hpp"

// GoogleTest shows a QString as its text.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// Records every box and the exit instead of showing or doing them. With
// boxMs set, a box stays open that long in an event loop of its own, as a
// real modal box does.
class FakeServices : public WindowServices {
  public:
    void showMessage(const QString& text) override {
        messages.append(text);
        holdBox();
    }
    void showError(const QString& text) override {
        errors.append(text);
        holdBox();
    }
    bool askYesNo(const QString& text) override {
        questions.append(text);
        holdBox();
        if (answers.empty()) return false;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    std::optional<QString> selectConfigFile() override {
        ++dialogsShown;
        if (fileAnswers.empty()) return std::nullopt;
        const bool picked = fileAnswers.front().has_value();
        const QString path = picked ? *fileAnswers.front() : QString();
        fileAnswers.pop_front();
        if (!picked) return std::nullopt;
        return path;
    }
    void endProgram(int status) override { exits.append(status); }
    rcon::SharedPace* sharedPace() override { return pace; }

    QStringList messages;
    QStringList errors;
    QStringList questions;
    // What the question boxes answer next; none left means No.
    std::deque<bool> answers;
    QList<int> exits;
    int boxMs = 0;
    // Runs once inside the next box, while it is open.
    std::function<void()> whileOpen;
    int boxesOpen = 0;
    int mostBoxesOpen = 0;
    // What the file dialog answers next; nothing means Cancel.
    std::deque<std::optional<QString>> fileAnswers;
    int dialogsShown = 0;
    // Where the window counts its packets; none, its own count.
    rcon::SharedPace* pace = nullptr;

  private:
    void holdBox() {
        mostBoxesOpen = std::max(mostBoxesOpen, ++boxesOpen);
        if (auto inside = std::exchange(whileOpen, nullptr)) inside();
        if (boxMs > 0) {
            QEventLoop loop;
            QTimer::singleShot(boxMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        --boxesOpen;
    }
};

// Answers from a table, later on the event loop as a real lookup would;
// a name not in the table fails. Nothing leaves the machine.
class FakeResolver : public HostResolver {
  public:
    void lookupHost(const QString& host, Done done) override {
        lookups.append(host);
        const auto found = table.value(host);
        QTimer::singleShot(0, [done = std::move(done), found] { done(found); });
    }

    QMap<QString, QList<QHostAddress>> table;
    QStringList lookups;
};

// Waits for a condition on the event loop, with a bound. The loop sleeps until
// an event comes, as the program's own does, so a reply is taken as it arrives.
template <typename Predicate>
bool waitFor(Predicate predicate, int boundMs = 5000) {
    if (predicate()) return true;
    const QDeadlineTimer deadline(boundMs);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (predicate() || deadline.hasExpired()) loop.quit();
    });
    poll.start(1);
    loop.exec();
    return predicate();
}

// The commands of the rcon requests a fake server received, hashed or plain,
// without the version queries.
inline std::vector<std::string> commandsOf(const std::vector<std::string>& datagrams) {
    std::vector<std::string> commands;
    for (const auto& datagram : datagrams) {
        if (!datagram.starts_with("\xFF\xFF\xFF\xFFrcon ")) continue;
        const auto text = datagram.substr(4, datagram.find('\0') - 4);
        if (const auto hashed = rcon::parseHashedRequest(text)) {
            commands.push_back(hashed->command);
        } else {
            const auto afterPassword = text.find(' ', 5);
            commands.push_back(afterPassword == std::string::npos ? ""
                                                                  : text.substr(afterPassword + 1));
        }
    }
    return commands;
}
