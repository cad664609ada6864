#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <string>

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

    // Sends one command to the server the server box names.
    void SendCommand(const std::string& command);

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
    void nmudpDataReceived(const QByteArray& bytes, const QHostAddress& from, quint16 port);

    void createControls();
    void layOutControls();
    void connectHandlers();
    void loadServerList();
    void sendCommandBox();
    void showMessage(const QString& text);

    // Runs a handler; an error it raises goes to the application error box.
    // False when that happened.
    template <typename Handler>
    bool runHandler(Handler&& handler);

    WindowServices& services_;
    // Handlers under way, entered again from nested event loops (lookups, boxes).
    int handlersRunning_ = 0;
    // A close asked for while a handler ran; it happens when the last one ends.
    bool closePending_ = false;
};
