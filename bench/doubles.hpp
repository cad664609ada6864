// Stand-ins for the desktop: the window's boxes are recorded instead of shown, the file
// dialog answers at once, and no host name is ever looked up.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "main/nmudp.hpp"
#include "main/services.hpp"

namespace bench {

class BenchServices : public WindowServices {
  public:
    void showMessage(const QString& text) override { messages.append(text); }
    void showError(const QString& text) override { errors.append(text); }
    // The File.. dialog "chooses" this path every time it is opened.
    std::optional<QString> selectConfigFile() override {
        std::optional<QString> answer;
        if (!configFile.isEmpty()) answer.emplace(configFile);
        return answer;
    }
    // The plain-text question is answered No, as its default button would.
    bool askYesNo(const QString& text) override {
        questions.append(text);
        return false;
    }
    void endProgram(int) override { ++exits; }

    QStringList messages;
    QStringList errors;
    QStringList questions;
    QString configFile;
    int exits = 0;
};

// The bench only uses IP literals; a name lookup fails at once and never reaches DNS.
class NoLookups : public HostResolver {
  public:
    void lookupHost(const QString&, Done done) override { done({}); }
};

}  // namespace bench
