#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rcon/exchange.hpp"
#include "rcon/players.hpp"

// The ids of the Players window's requests: above the console's own, below the machine's.
inline constexpr rcon::RequestId kPlayersRequestIds = rcon::RequestId{1} << 62;
inline bool isPlayersRequest(rcon::RequestId id) {
    return id >= kPlayersRequestIds && id < rcon::kMachineRequestIds;
}

// The list is asked again at most this often, once the last answer is in; twice as long for
// a server whose version says FTE, whose block counts every packet.
inline constexpr std::chrono::milliseconds kPlayersRefresh{5000};
// The players query (time, team and skin) goes with every this many refreshes: on FTE's
// servers each packet counts toward its block, and the user's commands need room too.
inline constexpr int kRefreshesPerQuery = 6;

// What the Players window needs of the console: its requests go through the console's
// exchange, after the user's typed commands, and its lines into the console's pane.
class PlayersLink {
  public:
    virtual ~PlayersLink() = default;
    // host:port of the server box's entry now.
    virtual std::string entryHostPort() const = 0;
    virtual void ask(rcon::Event event) = 0;
    // A line of Telvo's own in the pane.
    virtual void tell(const std::string& line) = 0;
};

// The question asked before an action on a player; No is the default.
class PlayerActionDialog : public QDialog {
    Q_OBJECT

  public:
    enum class Kind { Kick, Mute, Ban, Unban };
    PlayerActionDialog(Kind kind, const QString& question, QWidget* parent);
    Kind kind() const { return kind_; }
    QString reason() const { return reason_ ? reason_->text() : QString(); }
    // Minutes of a mute or a ban.
    int minutes() const { return minutes_ ? minutes_->value() : 0; }

    QLabel* question;
    QPushButton* yes;
    QPushButton* no;

  private:
    Kind kind_;
    QLineEdit* reason_ = nullptr;
    QSpinBox* minutes_ = nullptr;
};

// The question's words.
std::string kickQuestion(std::string_view name, int userid, std::string_view hostPort);
std::string muteQuestion(std::string_view name, int userid, std::string_view hostPort);
// `sentFrom`: the address is the one Telvo sends to the server from, and the ban shuts
// Telvo out too.
std::string banQuestion(std::string_view name, int userid, std::string_view address,
                        std::string_view hostPort, bool sentFrom = false);
std::string unbanQuestion(std::string_view address, std::string_view hostPort);

// "Players - HOST:PORT": who is on the server of the entry, refreshed while it is open, and
// kick, mute and ban with a reason. Every request goes through the console's exchange under
// ids of the window's own, and what the server answers them never reaches the pane.
class PlayersWindow : public QWidget {
    Q_OBJECT

  public:
    // Its requests take their ids from `ids`, which every window of the console shares: a late
    // answer to a window closed is never a new one's.
    PlayersWindow(PlayersLink& link, std::string hostPort, rcon::RequestId& ids,
                  QWidget* parent = nullptr);
    ~PlayersWindow() override;

    const std::string& hostPort() const { return hostPort_; }

    // What the exchange says of the window's requests.
    void heard(const rcon::Output& output);
    void ended(rcon::RequestId request);
    void failed(rcon::RequestId request);

    // Fills the card and the table with these players, the selection kept: what a refresh
    // ends with.
    void fill(const std::vector<rcon::Player>& players);
    const std::vector<rcon::Player>& players() const { return players_; }
    // The question open now, if any.
    PlayerActionDialog* question() const { return question_; }

    QLabel* card;
    QTableWidget* table;
    QPushButton* kick;
    QPushButton* mute;
    QPushButton* ban;
    QPushButton* bans;
    QListWidget* banList;
    QPushButton* removeBan;
    QLabel* status;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    enum class Asked { Table, Answer, Action, BanList, PenaltyList };
    struct Request {
        rcon::RequestId id;
        Asked asked;
        std::vector<std::string> lines{};
    };
    // An action told in the pane once the next status or list shows it done.
    struct Pending {
        PlayerActionDialog::Kind kind;
        rcon::Player player;
        int minutes = 0;
        std::string address{};
    };

    void refresh();
    rcon::RequestId send(Asked asked, rcon::Event event);
    Request* find(rcon::RequestId id);
    void finished(Request request, bool answered);
    void tableCame(const std::vector<std::string>& lines);
    void answerCame(const std::vector<std::string>& lines);
    void banListCame(const std::vector<std::string>& lines);
    void penaltyListCame(const std::vector<std::string>& lines);
    void scheduleRefresh(std::chrono::milliseconds after);
    bool entryNamesThisServer();

    std::optional<rcon::Player> selected() const;
    void ask(PlayerActionDialog::Kind kind);
    void askUnban();
    void confirmed(PlayerActionDialog::Kind kind, const rcon::Player& player, int minutes,
                   const std::string& reason);
    void confirmKicks(bool answered);
    void confirmMutes(const std::vector<rcon::Penalty>& penalties);
    void confirmBans(const std::vector<rcon::BanEntry>& bans);
    void updateButtons();

    bool sentFromThisComputer(std::string_view playerAddress) const;

    PlayersLink& link_;
    std::string hostPort_;
    // Where the server's answers came from: the server the window's requests reach.
    std::optional<rcon::Address> server_;
    rcon::RequestId& nextId_;
    std::vector<Request> requests_;
    std::vector<rcon::Player> table_;
    // The last table was one Telvo reads: only then does it tell who has gone.
    bool tableRead_ = false;
    std::vector<rcon::Player> answerPlayers_;
    rcon::ServerInfo info_;
    std::vector<rcon::Player> players_;
    std::vector<rcon::BanEntry> bans_;
    std::vector<Pending> pending_;
    QTimer refreshTimer_;
    int refreshes_ = 0;
    bool refreshing_ = false;
    PlayerActionDialog* question_ = nullptr;
};

// Owns the console's Players window and carries the exchange's outcomes about its requests
// to it: they never reach the pane, and those of a window since closed are dropped.
class PlayersHost : public PlayersLink {
  public:
    struct Hooks {
        std::function<std::string()> entryHostPort;
        std::function<void(rcon::Event)> ask;
        std::function<void(const std::string&)> tell;
    };
    explicit PlayersHost(Hooks hooks);
    ~PlayersHost() override;

    // Shows the window for the entry's server, a new one if it named another.
    PlayersWindow* open(QWidget* parent);
    PlayersWindow* window() const { return window_.get(); }
    // True when the outcome is about a request of the window's, carried out here.
    bool take(const rcon::Outcome& outcome);

    std::string entryHostPort() const override { return hooks_.entryHostPort(); }
    void ask(rcon::Event event) override { hooks_.ask(std::move(event)); }
    void tell(const std::string& line) override { hooks_.tell(line); }

  private:
    Hooks hooks_;
    std::unique_ptr<PlayersWindow> window_;
    rcon::RequestId nextId_ = kPlayersRequestIds;
};
