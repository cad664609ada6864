/*
 * Shows one server's players in a table that refreshes itself, and lets the user kick, mute, ban
 * or lift a ban. Each request leaves through send() with its own id and stays in requests_;
 * PlayersHost::take() routes outcomes by id to heard(), ended() or failed(), and finished() hands
 * the gathered lines to the reader for that kind. A confirmed action also leaves an entry in
 * pending_, which a later list from the server settles and removes. A refresh is over when its
 * status table and query are both done; only then is the table filled and the next refresh timed.
 */
#include "main/players.hpp"

#include <QAccessible>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "main/latin1.hpp"
#include "net/udp_socket.hpp"
#include "rcon/address.hpp"
#include "rcon/quake_text.hpp"

namespace {

// The header labels in the constructor must follow this order. Columns comes last so that it
// counts the others, seven here, and serves as the table's column count.
enum Column { Id, Name, Frags, Time, Ping, Team, Address, Columns };

std::string readable(std::string_view bytes) {
    return rcon::readableQuakeText(bytes);
}

std::string idText(int userid) {
    return "(id " + std::to_string(userid) + ")";
}

QTableWidgetItem* numberItem(std::optional<int> value) {
    auto* item = new QTableWidgetItem;
    // A number as data sorts as a number.
    if (value) item->setData(Qt::DisplayRole, *value);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

QTableWidgetItem* textItem(const std::string& bytes) {
    return new QTableWidgetItem(fromBytes(bytes));
}

// Joins what is known of the server with middle dots, leaving out empty fields. With 3 players,
// maxClients 8 and 2 spectators the count reads "3/8 players, 2 spectating"; without maxClients it
// starts "3 players".
QString cardText(const std::string& hostPort, const rcon::ServerCard& card) {
    QStringList parts{fromBytes(hostPort)};
    const auto add = [&parts](const std::string& bytes) {
        if (!bytes.empty()) parts << fromBytes(readable(bytes));
    };
    add(card.hostname);
    add(card.map);
    auto count = QString::number(card.players);
    if (card.maxClients) count += QStringLiteral("/%1").arg(*card.maxClients);
    count += QStringLiteral(" players");
    if (card.spectators > 0) count += QStringLiteral(", %1 spectating").arg(card.spectators);
    parts << count;
    add(card.version);
    if (!card.ktxVersion.empty()) parts << QStringLiteral("KTX ") + fromBytes(card.ktxVersion);
    add(card.mode);
    add(card.matchStatus);
    return parts.join(QStringLiteral("  \u00B7  "));
}

}  // namespace

std::string kickQuestion(std::string_view name, int userid, std::string_view hostPort) {
    return "Kick " + readable(name) + " " + idText(userid) + " from " + std::string(hostPort) + "?";
}

std::string muteQuestion(std::string_view name, int userid, std::string_view hostPort) {
    return "Mute " + readable(name) + " " + idText(userid) + " on " + std::string(hostPort) + "?";
}

// The port is cut from the address, since the ban sent later names the host alone. The id and that
// host share one pair of brackets, as in "(id 7, host)", so idText() doesn't fit here.
std::string banQuestion(std::string_view name, int userid, std::string_view address,
                        std::string_view hostPort, bool sentFrom) {
    const std::string host(rcon::addressHost(address));
    auto text = "Ban " + readable(name) + " (id " + std::to_string(userid) + ", " + host +
                ") from " + std::string(hostPort) + "?";
    if (sentFrom)
        text += "\n\n" + host + " is the address Telvo sends from: with it banned, " +
                std::string(hostPort) + " ignores Telvo too.";
    return text;
}

std::string unbanQuestion(std::string_view address, std::string_view hostPort) {
    return "Remove the ban of " + std::string(address) + " on " + std::string(hostPort) + "?";
}

// One dialog serves four kinds and builds only the fields they need: minutes for a mute or a ban,
// a reason for all but lifting a ban. It sends nothing itself; the window reads the answers when
// the finished signal comes.
PlayerActionDialog::PlayerActionDialog(Kind kind, const QString& text, QWidget* parent)
    : QDialog(parent), kind_(kind) {
    setWindowTitle(QStringLiteral("Telvo"));
    auto* layout = new QVBoxLayout(this);
    question = new QLabel(text, this);
    question->setTextFormat(Qt::PlainText);
    question->setObjectName(QStringLiteral("question"));
    layout->addWidget(question);
    auto* form = new QFormLayout;
    if (kind == Kind::Mute || kind == Kind::Ban) {
        minutes_ = new QSpinBox(this);
        minutes_->setObjectName(QStringLiteral("minutes"));
        // From one minute to 525600, a year of 365 days, so a duration of 0 can't be chosen. A
        // mute starts at 10 minutes, a ban at 60.
        minutes_->setRange(1, 60 * 24 * 365);
        minutes_->setValue(kind == Kind::Mute ? 10 : 60);
        minutes_->setSuffix(QStringLiteral(" min"));
        minutes_->setAccessibleName(QStringLiteral("Minutes"));
        form->addRow(QStringLiteral("&Minutes:"), minutes_);
    }
    if (kind != Kind::Unban) {
        reason_ = new QLineEdit(this);
        reason_->setObjectName(QStringLiteral("reason"));
        reason_->setAccessibleName(QStringLiteral("Reason"));
        form->addRow(QStringLiteral("&Reason:"), reason_);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(this);
    yes = buttons->addButton(QDialogButtonBox::Yes);
    no = buttons->addButton(QDialogButtonBox::No);
    // No is what Enter and Escape say.
    yes->setAutoDefault(false);
    no->setDefault(true);
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);
    no->setFocus();
}

PlayersWindow::PlayersWindow(PlayersLink& link, std::string hostPort, rcon::RequestId& ids,
                             QWidget* parent)
    : QWidget(parent, Qt::Window), link_(link), hostPort_(std::move(hostPort)), nextId_(ids) {
    setObjectName(QStringLiteral("frmPlayers"));
    setWindowTitle(QStringLiteral("Players - ") + fromBytes(hostPort_));
    // Closing only hides the window: PlayersHost owns it and shows the same one again, and answers
    // may still be on their way to it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    card = new QLabel(fromBytes(hostPort_), this);
    card->setObjectName(QStringLiteral("card"));
    card->setTextFormat(Qt::PlainText);
    card->setTextInteractionFlags(Qt::TextSelectableByMouse);
    table = new QTableWidget(0, Columns, this);
    table->setObjectName(QStringLiteral("players"));
    table->setAccessibleName(QStringLiteral("Players"));
    table->setHorizontalHeaderLabels({QStringLiteral("Id"), QStringLiteral("Name"),
                                      QStringLiteral("Frags"), QStringLiteral("Time"),
                                      QStringLiteral("Ping"), QStringLiteral("Team"),
                                      QStringLiteral("Address")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    // The user can sort by a click on any header, so a row number is no index into players_;
    // selected() goes by the id in the row.
    table->setSortingEnabled(true);
    table->sortByColumn(Id, Qt::AscendingOrder);
    const auto button = [this](const QString& text, const char* name) {
        auto* made = new QPushButton(text, this);
        made->setObjectName(QLatin1String(name));
        return made;
    };
    kick = button(QStringLiteral("&Kick..."), "cmdKick");
    mute = button(QStringLiteral("&Mute..."), "cmdMute");
    ban = button(QStringLiteral("&Ban..."), "cmdBan");
    bans = button(QStringLiteral("B&ans"), "cmdBans");
    removeBan = button(QStringLiteral("&Remove"), "cmdRemoveBan");
    banList = new QListWidget(this);
    banList->setObjectName(QStringLiteral("bans"));
    banList->setAccessibleName(QStringLiteral("Bans"));
    banList->hide();
    removeBan->hide();
    status = new QLabel(this);
    status->setObjectName(QStringLiteral("status"));
    status->setTextFormat(Qt::PlainText);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(card);
    layout->addWidget(table, 1);
    auto* actions = new QHBoxLayout;
    for (auto* b : {kick, mute, ban}) actions->addWidget(b);
    actions->addStretch();
    actions->addWidget(bans);
    layout->addLayout(actions);
    layout->addWidget(banList);
    layout->addWidget(removeBan, 0, Qt::AlignRight);
    layout->addWidget(status);
    resize(560, 380);

    connect(kick, &QPushButton::clicked, this, [this] { ask(PlayerActionDialog::Kind::Kick); });
    connect(mute, &QPushButton::clicked, this, [this] { ask(PlayerActionDialog::Kind::Mute); });
    connect(ban, &QPushButton::clicked, this, [this] { ask(PlayerActionDialog::Kind::Ban); });
    // The ban list is no part of the regular refresh: it is asked for here and after a ban or an
    // unban, and each press asks anew.
    connect(bans, &QPushButton::clicked, this, [this] {
        banList->show();
        removeBan->show();
        send(Asked::BanList, rcon::Typed{std::string(rcon::kBanListCommand), 0});
    });
    connect(removeBan, &QPushButton::clicked, this, &PlayersWindow::askUnban);
    connect(table, &QTableWidget::itemSelectionChanged, this, &PlayersWindow::updateButtons);
    connect(banList, &QListWidget::itemSelectionChanged, this, &PlayersWindow::updateButtons);
    // Single shot: the end of one refresh times the next, so a slow answer never has refreshes
    // piling up behind it.
    refreshTimer_.setSingleShot(true);
    connect(&refreshTimer_, &QTimer::timeout, this, &PlayersWindow::refresh);
    updateButtons();
    refresh();
}

PlayersWindow::~PlayersWindow() = default;

// Asking begins here, as refresh() does nothing while the window is hidden. An answer that came
// after the window was closed may have started the timer again; then its timeout does the refresh
// instead.
void PlayersWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!refreshTimer_.isActive()) refresh();
}

// Rejecting an open question makes its finished handler clear question_ and send nothing, so the
// window doesn't come back with its buttons disabled.
void PlayersWindow::closeEvent(QCloseEvent* event) {
    refreshTimer_.stop();
    if (question_) question_->reject();
    QWidget::closeEvent(event);
}

// Checked before a refresh and again when a question is answered yes, since the server box may
// have changed in between; a user id from this table means someone else on another server.
bool PlayersWindow::entryNamesThisServer() {
    if (link_.entryHostPort() == hostPort_) return true;
    status->setText(QStringLiteral("The server box names another server; the list waits."));
    return false;
}

// Asked once the last answers are in, so a slow or paced server sets the pace itself.
void PlayersWindow::refresh() {
    if (!isVisible() || refreshing_) return;
    if (!entryNamesThisServer()) {
        // Nothing was sent, so no answer will start the timer; this looks again in a second.
        scheduleRefresh(std::chrono::milliseconds{1000});
        return;
    }
    refreshing_ = true;
    send(Asked::Table, rcon::Typed{std::string(rcon::kStatusCommand), 0});
    // The query goes with the first refresh and then with one in kRefreshesPerQuery; in between,
    // fill() uses the last answer kept in info_ and answerPlayers_. If the constant were 5,
    // refreshes 0, 5 and 10 would carry it.
    if (refreshes_++ % kRefreshesPerQuery == 0) send(Asked::Answer, rcon::AskPlayers{0});
}

void PlayersWindow::scheduleRefresh(std::chrono::milliseconds after) {
    if (!refreshTimer_.isActive()) refreshTimer_.start(after);
}

// Callers write 0 for the id; the number from nextId_ is put into whichever event type has an id
// field. The request is noted before ask(), so an answer given during the call would still be
// matched.
rcon::RequestId PlayersWindow::send(Asked asked, rcon::Event event) {
    const auto id = nextId_++;
    std::visit(
        [id](auto& e) {
            if constexpr (requires { e.id; }) e.id = id;
        },
        event);
    requests_.push_back(Request{id, asked});
    link_.ask(std::move(event));
    return id;
}

PlayersWindow::Request* PlayersWindow::find(rcon::RequestId id) {
    const auto found = std::find_if(requests_.begin(), requests_.end(),
                                    [id](const Request& r) { return r.id == id; });
    return found == requests_.end() ? nullptr : &*found;
}

// An answer may come in several outputs, whose lines are joined in order until ended(). The
// server's address is taken even when the request isn't found, for sentFromThisComputer() to use.
void PlayersWindow::heard(const rcon::Output& output) {
    server_ = output.server;
    if (auto* request = find(output.request))
        request->lines.insert(request->lines.end(), output.lines.begin(), output.lines.end());
}

// The request leaves requests_ before finished() runs, because finished() looks there for what is
// still out. An id that isn't found, such as one already ended, is ignored.
void PlayersWindow::ended(rcon::RequestId id) {
    const auto found = std::find_if(requests_.begin(), requests_.end(),
                                    [id](const Request& r) { return r.id == id; });
    if (found == requests_.end()) return;
    auto request = std::move(*found);
    requests_.erase(found);
    finished(std::move(request), true);
}

void PlayersWindow::failed(rcon::RequestId id) {
    const auto found = std::find_if(requests_.begin(), requests_.end(),
                                    [id](const Request& r) { return r.id == id; });
    if (found == requests_.end()) return;
    auto request = std::move(*found);
    requests_.erase(found);
    finished(std::move(request), false);
}

void PlayersWindow::finished(Request request, bool answered) {
    if (!answered && request.asked != Asked::Action)
        status->setText(fromBytes(hostPort_) + QStringLiteral(" gave no answer."));
    switch (request.asked) {
        case Asked::Table:
            // tableCame() has to run first: confirmKicks() judges by the table_ and tableRead_ it
            // leaves.
            if (answered) tableCame(request.lines);
            confirmKicks(answered);
            break;
        case Asked::Answer:
            if (answered) answerCame(request.lines);
            break;
        case Asked::BanList:
            if (answered) banListCame(request.lines);
            confirmBans(answered ? bans_ : std::vector<rcon::BanEntry>{});
            break;
        case Asked::PenaltyList:
            penaltyListCame(answered ? request.lines : std::vector<std::string>{});
            break;
        case Asked::Action:
            break;
    }
    // The two halves of a refresh can end in either order, and a half that failed counts as ended.
    // Say the table ends while the query is out: refreshOut is true and nothing is filled. When
    // the query ends too, the table is filled once from both.
    const bool refreshOut = std::any_of(requests_.begin(), requests_.end(), [](const Request& r) {
        return r.asked == Asked::Table || r.asked == Asked::Answer;
    });
    if (refreshing_ && !refreshOut) {
        refreshing_ = false;
        fill(rcon::joinPlayers(table_, answerPlayers_));
        const bool fte = rcon::infoValue(info_, "*version").value_or("").starts_with("FTE");
        scheduleRefresh(fte ? 2 * kPlayersRefresh : kPlayersRefresh);
    }
}

// Lines that don't read as a status leave the last good table_ in place, and tableRead_ tells
// confirmKicks() not to judge by it.
void PlayersWindow::tableCame(const std::vector<std::string>& lines) {
    auto players = rcon::playersFromRconStatus(lines);
    tableRead_ = players.has_value();
    if (players) table_ = std::move(*players);
}

void PlayersWindow::answerCame(const std::vector<std::string>& lines) {
    // An answer that can't be read changes nothing, so the card and the table go on from the last
    // good one.
    if (auto answer = rcon::statusAnswerFromLines(lines)) {
        info_ = std::move(answer->info);
        answerPlayers_ = std::move(answer->players);
    }
}

void PlayersWindow::fill(const std::vector<rcon::Player>& players) {
    players_ = players;
    // players_ is new by now but the table still has the old rows: selected() takes the id from
    // the old row and looks for it among the new players, so one who has left is no longer chosen.
    const auto chosen = selected();
    card->setText(cardText(hostPort_, rcon::serverCard(info_, players_)));
    // With sorting on, setting an item in the sorted column could move its row at once, and the
    // rest of that player's items would land in another row.
    table->setSortingEnabled(false);
    table->setRowCount(static_cast<int>(players_.size()));
    for (int row = 0; row < static_cast<int>(players_.size()); ++row) {
        const auto& player = players_[static_cast<std::size_t>(row)];
        auto* id = numberItem(player.userid);
        auto name = readable(player.name);
        if (player.spectator) name += " (spectator)";
        if (player.state == rcon::PlayerState::Connecting) name += " (connecting)";
        if (player.state == rcon::PlayerState::Zombie) name += " (leaving)";
        table->setItem(row, Id, id);
        table->setItem(row, Name, textItem(name));
        table->setItem(row, Frags, numberItem(player.frags));
        table->setItem(row, Time, numberItem(player.minutes));
        table->setItem(row, Ping, numberItem(player.ping));
        table->setItem(row, Team, textItem(readable(player.team)));
        table->setItem(row, Address, textItem(player.address));
    }
    table->setSortingEnabled(true);
    if (chosen)
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, Id)->data(Qt::DisplayRole).toInt() == chosen->userid)
                table->selectRow(row);
    status->setText(players_.empty() ? QStringLiteral("No one is on.") : QString());
    updateButtons();
}

// The row is turned into an id and the id into a player: with the table sorted by frags, row 0 may
// well be players_[4]. The result is a copy, which outlives the next fill().
std::optional<rcon::Player> PlayersWindow::selected() const {
    const auto rows = table->selectionModel()->selectedRows();
    if (rows.isEmpty()) return std::nullopt;
    const auto* item = table->item(rows.front().row(), Id);
    if (!item) return std::nullopt;
    const int userid = item->data(Qt::DisplayRole).toInt();
    for (const auto& player : players_)
        if (player.userid == userid) return player;
    return std::nullopt;
}

// One question at a time: while question_ is set these four buttons are off. A ban also needs an
// address, which a player's entry may lack.
void PlayersWindow::updateButtons() {
    const auto player = selected();
    const bool free = !question_;
    kick->setEnabled(free && player.has_value());
    mute->setEnabled(free && player.has_value());
    ban->setEnabled(free && player && !player->address.empty());
    removeBan->setEnabled(free && banList->currentRow() >= 0);
}

void PlayersWindow::ask(PlayerActionDialog::Kind kind) {
    const auto player = selected();
    if (!player || question_) return;
    using Kind = PlayerActionDialog::Kind;
    const auto text = kind == Kind::Kick ? kickQuestion(player->name, player->userid, hostPort_)
                      : kind == Kind::Mute
                          ? muteQuestion(player->name, player->userid, hostPort_)
                          : banQuestion(player->name, player->userid, player->address, hostPort_,
                                        sentFromThisComputer(player->address));
    question_ = new PlayerActionDialog(kind, fromBytes(text), this);
    question_->setAttribute(Qt::WA_DeleteOnClose);
    // The player is captured by value, because refreshes go on behind the open question and may
    // replace players_. question_ is cleared before updateButtons(), which would otherwise leave
    // the buttons off.
    connect(question_, &QDialog::finished, this, [this, kind, chosen = *player](int result) {
        const auto* dialog = question_;
        question_ = nullptr;
        if (result == QDialog::Accepted)
            confirmed(kind, chosen, dialog->minutes(), toBytes(dialog->reason()));
        updateButtons();
    });
    updateButtons();
    question_->open();
}

void PlayersWindow::askUnban() {
    // banListCame() fills banList and bans_ together in one order, so the row is also the index.
    // The address is copied, as the list may be replaced while the question is up.
    const auto row = banList->currentRow();
    if (row < 0 || row >= static_cast<int>(bans_.size()) || question_) return;
    const auto address = bans_[static_cast<std::size_t>(row)].address;
    question_ = new PlayerActionDialog(PlayerActionDialog::Kind::Unban,
                                       fromBytes(unbanQuestion(address, hostPort_)), this);
    question_->setAttribute(Qt::WA_DeleteOnClose);
    connect(question_, &QDialog::finished, this, [this, address](int result) {
        question_ = nullptr;
        if (result == QDialog::Accepted && entryNamesThisServer()) {
            send(Asked::Action, rcon::Typed{rcon::unbanCommand(address), 0});
            pending_.push_back({PlayerActionDialog::Kind::Unban, {}, 0, address});
            send(Asked::BanList, rcon::Typed{std::string(rcon::kBanListCommand), 0});
        }
        updateButtons();
    });
    updateButtons();
    question_->open();
}

// The user said yes: the commands go, and the pane is told once the next answers show it.
// A player on this computer, or one sharing its address on the way to the server: a ban
// of it is a ban of Telvo. An address a router puts in front of this one can't be told here.
bool PlayersWindow::sentFromThisComputer(std::string_view playerAddress) const {
    // Before any output has come the server's address is unknown, and the ban question goes
    // without its warning, as it does when either address can't be worked out.
    if (!server_) return false;
    const auto from = net::sourceAddressTo(*server_);
    const auto player = rcon::numericAddress(std::string(rcon::addressHost(playerAddress)));
    return from && player && *from == *player;
}

void PlayersWindow::confirmed(PlayerActionDialog::Kind kind, const rcon::Player& player,
                              int minutes, const std::string& reason) {
    using Kind = PlayerActionDialog::Kind;
    if (!entryNamesThisServer()) return;
    switch (kind) {
        case Kind::Kick:
            send(Asked::Action, rcon::Typed{rcon::kickCommand(player.userid, reason), 0});
            pending_.push_back({Kind::Kick, player});
            break;
        case Kind::Mute:
            send(Asked::Action, rcon::Typed{rcon::muteCommand(player.userid, minutes, reason), 0});
            pending_.push_back({Kind::Mute, player, minutes});
            send(Asked::PenaltyList, rcon::Typed{std::string(rcon::kPenaltyListCommand), 0});
            break;
        case Kind::Ban: {
            const auto address = std::string(rcon::addressHost(player.address));
            // The ban goes out before the kick, so that the kicked player can't rejoin in between.
            // Two entries are left because different lists settle them: the ban list the ban, the
            // status table the kick. They are in pending_ before the ban list is asked for, so its
            // answer finds them.
            send(Asked::Action,
                 rcon::Typed{rcon::banCommand(address, std::chrono::minutes(minutes)), 0});
            send(Asked::Action, rcon::Typed{rcon::kickCommand(player.userid, reason), 0});
            pending_.push_back({Kind::Ban, player, minutes, address});
            pending_.push_back({Kind::Kick, player});
            send(Asked::BanList, rcon::Typed{std::string(rcon::kBanListCommand), 0});
            break;
        }
        case Kind::Unban:
            break;
    }
}

void PlayersWindow::confirmKicks(bool answered) {
    const std::string on = " on " + hostPort_;
    // The predicate tells the result and returns true to drop the entry, so each kick is reported
    // once; entries of other kinds stay for their own lists.
    std::erase_if(pending_, [&](const Pending& pending) {
        if (pending.kind != PlayerActionDialog::Kind::Kick) return false;
        const auto name = readable(pending.player.name);
        if (!answered) {
            link_.tell("[" + hostPort_ + " gave no answer: " + name + " may still be on]");
            return true;
        }
        if (!tableRead_) {
            link_.tell("[" + hostPort_ + "'s status does not tell whether " + name + " left]");
            return true;
        }
        // A player in the zombie state is already leaving and counts as gone. Ids are compared
        // rather than names, which two players may share.
        const bool stillOn = std::any_of(table_.begin(), table_.end(), [&](const rcon::Player& p) {
            return p.userid == pending.player.userid && p.state != rcon::PlayerState::Zombie;
        });
        link_.tell(stillOn ? "[" + name + " is still" + on + "]"
                           : "[kicked " + name + " " + idText(pending.player.userid) + " from " +
                                 hostPort_ + "]");
        return true;
    });
}

void PlayersWindow::penaltyListCame(const std::vector<std::string>& lines) {
    confirmMutes(rcon::penaltiesFromList(lines));
}

void PlayersWindow::confirmMutes(const std::vector<rcon::Penalty>& penalties) {
    std::erase_if(pending_, [&](const Pending& pending) {
        if (pending.kind != PlayerActionDialog::Kind::Mute) return false;
        const auto name = readable(pending.player.name);
        // The kind must be "mute": another penalty on the same user id doesn't confirm it.
        const bool muted = std::any_of(penalties.begin(), penalties.end(), [&](const auto& p) {
            return p.userid == pending.player.userid && p.kind == "mute";
        });
        link_.tell(muted ? "[muted " + name + " " + idText(pending.player.userid) + " on " +
                               hostPort_ + " for " + std::to_string(pending.minutes) + " min]"
                         : "[" + name + " is not muted on " + hostPort_ + "]");
        return true;
    });
}

void PlayersWindow::banListCame(const std::vector<std::string>& lines) {
    bans_ = rcon::bansFromList(lines);
    banList->clear();
    for (const auto& entry : bans_)
        banList->addItem(fromBytes(entry.address + "  " + entry.kind + "  " + entry.left));
    updateButtons();
}

void PlayersWindow::confirmBans(const std::vector<rcon::BanEntry>& bans) {
    using Kind = PlayerActionDialog::Kind;
    std::erase_if(pending_, [&](const Pending& pending) {
        if (pending.kind != Kind::Ban && pending.kind != Kind::Unban) return false;
        // Addresses are compared as text, and only entries of kind "ban" count. One test serves
        // both ways: being listed means success for a ban and failure for an unban.
        const bool listed = std::any_of(bans.begin(), bans.end(), [&](const rcon::BanEntry& b) {
            return b.address == pending.address && b.kind == "ban";
        });
        if (pending.kind == Kind::Ban)
            link_.tell(listed ? "[banned " + readable(pending.player.name) + " (id " +
                                    std::to_string(pending.player.userid) + ", " + pending.address +
                                    ") from " + hostPort_ + " for " +
                                    std::to_string(pending.minutes) + " min]"
                              : "[" + pending.address + " is not banned on " + hostPort_ + "]");
        else
            link_.tell(listed ? "[" + pending.address + " is still banned on " + hostPort_ + "]"
                              : "[unbanned " + pending.address + " on " + hostPort_ + "]");
        return true;
    });
}

PlayersHost::PlayersHost(Hooks hooks) : hooks_(std::move(hooks)) {}
PlayersHost::~PlayersHost() = default;

// A changed entry gets a new window and the old one is destroyed with its requests; otherwise the
// same window comes back, table and all. The windows draw their ids from the one nextId_, so a
// late answer to an old window finds no request in the new one.
PlayersWindow* PlayersHost::open(QWidget* parent) {
    const auto hostPort = hooks_.entryHostPort();
    if (!window_ || window_->hostPort() != hostPort) {
        window_ = std::make_unique<PlayersWindow>(*this, hostPort, nextId_, parent);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    return window_.get();
}

// True means the outcome belonged to the players window and was dealt with here. That holds even
// when there is no window any more, so a late answer to it doesn't turn up elsewhere.
bool PlayersHost::take(const rcon::Outcome& outcome) {
    const auto id = std::visit(
        [](const auto& o) -> rcon::RequestId {
            if constexpr (requires { o.request; })
                return o.request;
            else
                return 0;
        },
        outcome);
    if (!isPlayersRequest(id)) return false;
    // A block concerns every request to the server: the console tells it, whoever asked.
    const bool blocked = std::holds_alternative<rcon::Blocked>(outcome);
    if (!window_) return !blocked;
    // A block and a missing reply both end the request as failed; otherwise it would stay in
    // requests_ and the refresh would wait for it without end.
    std::visit(rcon::Overloaded{
                   [&](const rcon::Output& output) { window_->heard(output); },
                   [&](const rcon::Blocked& block) { window_->failed(block.request); },
                   [&](const rcon::ReplyEnded& ended) { window_->ended(ended.request); },
                   [&](const rcon::NoReply& none) { window_->failed(none.request); },
                   [&](const rcon::Failed& failure) { window_->failed(failure.request); },
                   [](const auto&) {},
               },
               outcome);
    return !blocked;
}
