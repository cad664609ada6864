#pragma once

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <string>

#include "main/history.hpp"
#include "main/nmudp.hpp"
#include "main/outputpane.hpp"
#include "main/services.hpp"

class QKeyEvent;

// The console window: pick a server entry, send commands, read the replies.
class TfrmMain : public QWidget {
    Q_OBJECT

  public:
    // Throws UDPSockError when the transport's socket can't be set up.
    TfrmMain(WindowServices& services, HostResolver& resolver, QWidget* parent = nullptr);

    // Fills the server box from the "servers" file, then empties the output pane.
    void FormCreate();

    // Sends one command to the server the server box names, after what is
    // already on its way. False when it was refused (the error box says why).
    bool SendCommand(const std::string& command);
    // Sends every line of the file, in order, as the run goes.
    void sendConfigFile(const QString& path);

    const rcon::Exchange& exchange() const { return exchange_; }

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

    // Every event reaches the exchange through here, one at a time: an event
    // raised while actions are carried out waits for them to finish.
    void feed(rcon::Event event);
    void handleInbox();
    // Runs work; whatever it throws goes to the error box, never to Qt. False then.
    template <typename Work>
    bool guarded(Work&& work);
    void carryOut(const rcon::Actions& actions);
    void deliverReplies();
    void lookUp(const std::string& host);
    void showBoxLater(rcon::Action box);
    void report(const std::exception& error);
    rcon::Now now() const;

    WindowServices& services_;
    HostResolver& resolver_;
    rcon::Exchange exchange_;
    QTimer exchangeTimer_;
    // Replies are handed to the exchange in stretches, so the window keeps its turn.
    QTimer deliveryTimer_;
    QElapsedTimer clock_;
    std::deque<rcon::Event> inbox_;
    bool carryingOut_ = false;
    bool refused_ = false;
    bool sendBlocked_ = false;
    // Enter sends on its release only when it was pressed here too.
    bool enterPressedInCommandBox_ = false;
    CommandHistory history_;
    bool closed_ = false;
};
