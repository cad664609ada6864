#pragma once

#include <QHostAddress>
#include <QMap>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <deque>
#include <optional>

#include "main/nmudp.hpp"
#include "main/services.hpp"

// Records every box and the exit instead of showing or doing them.
class FakeServices : public WindowServices {
  public:
    void showMessage(const QString& text) override { messages.append(text); }
    void showError(const QString& text) override { errors.append(text); }
    std::optional<QString> selectConfigFile() override {
        ++dialogsShown;
        if (fileAnswers.empty()) return std::nullopt;
        auto answer = fileAnswers.front();
        fileAnswers.pop_front();
        return answer;
    }
    void endProgram(int status) override { exits.append(status); }

    QStringList messages;
    QStringList errors;
    QList<int> exits;
    // What the file dialog answers next; nothing means Cancel.
    std::deque<std::optional<QString>> fileAnswers;
    int dialogsShown = 0;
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

// Waits for a condition on the event loop, with a bound.
template <typename Predicate>
bool waitFor(Predicate predicate, int boundMs = 5000) {
    return QTest::qWaitFor(predicate, boundMs);
}
