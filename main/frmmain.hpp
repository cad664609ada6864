#pragma once

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "main/completion.hpp"
#include "main/framepace.hpp"
#include "main/history.hpp"
#include "main/nmudp.hpp"
#include "main/outputpane.hpp"
#include "main/players.hpp"
#include "main/services.hpp"
#include "rcon/exchange.hpp"

namespace files {
class ConfigFile;
}

class QKeyEvent;
class PasswordGate;

// The question asked before the password goes in plain text to a server: after two
// refusals, and after FTE's silence to two hashed requests.
std::string plainTextQuestion(std::string_view hostPort);
std::string fteSilentQuestion(std::string_view hostPort);
// The lines the pane shows for what happened without a text of the server's.
std::string droppedLine(std::size_t count);
std::string noReplyLine(std::string_view hostPort, bool fte = false);
std::string stoppedLine(std::string_view fileName, std::size_t line, std::size_t lines);
// What the title, the stop line and the messages call a run of pasted lines.
inline constexpr const char* kPasteName = "the paste";
// What the window's box says of a failure.
std::string failureText(const rcon::Failure& failure);

// The console window: pick a server entry, send commands, read the replies.
class TfrmMain : public QWidget {
    Q_OBJECT

  public:
    // Throws UDPSockError when the transport's socket can't be set up.
    TfrmMain(WindowServices& services, HostResolver& resolver, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Fills the server box from the "servers" file, then empties the output pane.
    void FormCreate();

    // Sends one command to the server the server box names, after what is
    // already on its way. False when it was refused (the error box says why).
    bool SendCommand(const std::string& command);
    // Sends every line of the file, in order, as the run goes.
    void sendConfigFile(const QString& path);

    const rcon::Exchange& exchange() const { return exchange_; }
    CommandCompletion* completion() const { return completion_; }
    // Where the passwords of entries written host:port come from.
    PasswordGate* passwords() const { return passwords_; }
    // "Players..." in the pane's context menu, and Ctrl+P.
    QAction* playersAction = nullptr;
    PlayersWindow* playersWindow() const { return players_.window(); }
    // Nothing queued, in flight, running or shown in a box.
    bool settled() const { return exchange_.idle() && !anyBox(); }

    QLabel* Label2;
    QComboBox* cboServer;
    QLabel* Label1;
    QLineEdit* txtCommand;
    QPushButton* cmdSend;
    QPushButton* cmdFile;
    OutputPane* mmoOutput;
    QPushButton* cmdAbout;
    QPushButton* cmdClear;
    QPushButton* cmdDone;
    TNMUDP nmudp;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void txtCommandKeyUp(QKeyEvent* event);
    void cmdSendClick();
    void cmdFileClick();
    void cmdClearClick();
    void cmdAboutClick();
    void cmdDoneClick();
    void nmudpDataReceived();

    void createControls();
    void layOutControls();
    void connectHandlers();
    void loadServerList();
    void sendCommandBox();
    void recall(bool older);
    // The server entry's host:port, as it writes them; names are kept by it.
    std::string entryHostPort() const;
    void commandEdited();
    void commandChanged(const QString& text);
    // Each line that is not blank is a command, in order, run as a file is.
    void sendPastedLines(const std::string& text);

    // Every event reaches the exchange through here, one at a time: an event
    // raised while outcomes are carried out waits for them to finish.
    void feed(rcon::Event event);
    void handleInbox();
    // Runs work; whatever it throws goes to the error box, never to Qt. False then.
    template <typename Work>
    bool guarded(Work&& work);
    void carryOut(rcon::Outcomes outcomes);
    void carryOut(rcon::Outcome& outcome);
    void deliverReplies();
    void expired();
    void scheduleExpiry();
    void lookUp(const std::string& host);
    void sendLineOf(rcon::RunId run);
    void failed(const rcon::Failure& failure);
    void report(const std::exception& error);
    rcon::Now now() const;

    // Boxes are the window's: one at a time, each in its own turn of the event
    // loop, and nothing new leaves for a server while one is open.
    enum class BoxKind { Message, Error, Question };
    struct Box {
        BoxKind kind;
        QString text;
        std::function<void(bool yes)> closed;
    };
    void showBox(BoxKind kind, const QString& text, std::function<void(bool)> closed = {});
    void openNextBox();
    bool anyBox() const { return boxOpen_ || !boxes_.empty(); }

    struct ConfigRun {
        std::unique_ptr<files::ConfigFile> file;  // none for a paste
        std::string name;
        std::size_t lines = 0;  // counted when the run starts
        std::size_t taken = 0;
        std::deque<std::string> pasted;  // the lines of a paste not yet taken
    };
    // "Telvo - FILENAME N/M" while a run goes, "Telvo" otherwise. A title is a round
    // trip to the display: it follows the run at most once a frame.
    void showProgress();
    void showTitle();
    // A stopped run's line waits for the reply to its last request.
    void sayStopped();
    std::optional<std::string> stopped_;

    WindowServices& services_;
    HostResolver& resolver_;
    // A late answer (a map change takes seconds) is waited for before the next request.
    rcon::Exchange exchange_{exchangeSettings(services_)};
    static rcon::ExchangeSettings exchangeSettings(WindowServices& services);
    QTimer exchangeTimer_;
    // The expiry the timer is armed for.
    std::optional<std::chrono::milliseconds> armedFor_;
    // Replies are handed to the exchange in stretches, so the window keeps its turn.
    QTimer deliveryTimer_;
    QElapsedTimer clock_;
    // A count in the title is read, not watched: five changes a second are enough, and the
    // desktop (window manager, taskbar, screen reader) redraws the title at every one.
    static constexpr int kTitleMs = 200;
    FramePace titlePace_{[this] {
                             showTitle();
                             return false;
                         },
                         this, kTitleMs};
    std::deque<rcon::Event> inbox_;
    bool carryingOut_ = false;
    bool refused_ = false;
    std::map<rcon::RunId, ConfigRun> runs_;
    rcon::RunId runsStarted_ = 0;
    std::deque<Box> boxes_;
    bool boxOpen_ = false;
    bool ending_ = false;
    // Enter sends on its release only when it was pressed here too.
    bool enterPressedInCommandBox_ = false;
    CommandHistory history_;
    CommandCompletion* completion_ = nullptr;
    PasswordGate* passwords_ = nullptr;
    void createPasswordGate();
    bool closed_ = false;
    PlayersHost players_{{[this] { return entryHostPort(); },
                          [this](rcon::Event event) { feed(std::move(event)); },
                          [this](const std::string& line) { mmoOutput->appendLines({line}); }}};
};
