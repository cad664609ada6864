#pragma once

#include <QCompleter>
#include <QLineEdit>
#include <QObject>
#include <QStringList>
#include <QStringListModel>
#include <QTimer>

#include <map>
#include <string>
#include <vector>

// Completion in the command box from the names a server gave: its commands and
// variables for the first word, its variables after "set", "toggle", "cvarlist" and
// "serverinfo". A popup offers the names that begin with the word typed, in any case, unless
// the only one is the word itself; while it is open Up and Down move in it, Tab takes the
// highlighted name (or the first), Enter takes it once Up or Down moved there and otherwise
// goes to the box (which sends), Escape closes it. With no popup the box's keys are its own.
class CommandCompletion : public QObject {
  public:
    explicit CommandCompletion(QLineEdit* box);
    ~CommandCompletion() override;

    // More of what the server at `hostPort` (as its entry writes it) has given, each list
    // sorted without regard to case; names it gave before are kept once.
    void addNames(const std::string& hostPort, const std::vector<std::string>& commands,
                  const std::vector<std::string>& variables);
    bool knows(const std::string& hostPort) const { return names_.count(hostPort) > 0; }
    // Offers the names that fit the word under the cursor, or closes the popup.
    void offer(const std::string& hostPort);
    // The same once the names that came together are all in: a list comes a datagram at a
    // time, and the popup is laid out again for each offer.
    void offerSoon(const std::string& hostPort);
    // The lookup alone: sets the completer to the word under the cursor; how many fit.
    int lookUp(const std::string& hostPort);
    bool popupOpen() const;
    void closePopup();
    QCompleter* completer() { return &completer_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Lists {
        QStringList all;
        QStringList variables;
        // Come but not merged yet: merged once, when the lists are next looked at.
        QStringList newCommands;
        QStringList newVariables;
    };
    static void mergeNew(Lists& lists);
    void take(const QString& name);
    // The popup is made when first shown: start-up does not pay for it.
    void preparePopup();

    QLineEdit* box_;
    QStringListModel model_;
    QCompleter completer_;
    std::map<std::string, Lists> names_;
    // The word the popup was last offered for; Up or Down moved in the popup since.
    QString offeredFor_;
    bool moved_ = false;
    QTimer offerTimer_;
    std::string offerFor_;
    // Which list the model holds, so a keystroke does not rebuild it.
    const QStringList* shown_ = nullptr;
    bool popupMade_ = false;
};
