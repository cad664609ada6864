#pragma once

// Who is on a server, read from its two status answers: the rcon "status" table (mvdsv's and
// FTE's 40-column forms), which has the addresses and the live ping and frags, and the
// connectionless "status 23" answer, which has the serverinfo, the time on the server, the
// team and the skin. The two are joined by userid. Names stay Quake bytes here.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rcon {

// The connectionless query for the serverinfo, the players and the spectators, with teams.
inline constexpr std::string_view kPlayersQuery{"\xFF\xFF\xFF\xFFstatus 23\n", 14};
// The rcon command whose table has the players' addresses.
inline constexpr std::string_view kStatusCommand{"status"};
inline constexpr std::string_view kBanListCommand{"listip"};
inline constexpr std::string_view kPenaltyListCommand{"penaltylist"};

enum class PlayerState { Playing, Connecting, Zombie };

struct Player {
    int userid = 0;
    std::string name;  // Quake bytes
    int frags = 0;
    std::optional<int> minutes;  // only the connectionless answer has it
    std::optional<int> ping;
    std::string team;
    std::string skin;
    bool spectator = false;
    std::string address;  // as the rcon table prints it; empty without one
    PlayerState state = PlayerState::Playing;
    auto operator<=>(const Player&) const = default;
};

// The serverinfo's keys and values, in the server's order.
using ServerInfo = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string> infoValue(const ServerInfo& info, std::string_view key);

// The players of an rcon "status" reply, all its lines together; none when the lines hold no
// player table of either form.
std::optional<std::vector<Player>> playersFromRconStatus(const std::vector<std::string>& lines);

struct StatusAnswer {
    ServerInfo info;
    std::vector<Player> players;
};
// The connectionless answer as lines (the first is the serverinfo); none when it is not one.
std::optional<StatusAnswer> statusAnswerFromLines(const std::vector<std::string>& lines);

// One player per userid, in the order of userids: the table's address, state, ping and frags,
// the answer's minutes, team, skin and whole name (the table may cut it).
std::vector<Player> joinPlayers(const std::vector<Player>& table,
                                const std::vector<Player>& answer);

// What the serverinfo says of the server, and how many are on.
struct ServerCard {
    std::string hostname;
    std::string map;
    std::string version;
    std::optional<int> maxClients;
    std::optional<int> maxSpectators;
    int players = 0;
    int spectators = 0;
    // KTX's: its version, its mode and the match's state ("Standby", "Countdown", "N min left").
    std::string ktxVersion;
    std::string mode;
    std::string matchStatus;
    auto operator<=>(const ServerCard&) const = default;
};
ServerCard serverCard(const ServerInfo& info, const std::vector<Player>& players);

// What an admin may type as a reason, as words the server keeps: the rcon command is rebuilt
// from its words, so quotes are lost, and a ';', a backslash or a control character could
// end the command or start another on some servers. Blanks are squeezed.
std::string reasonWords(std::string_view reason);

std::string kickCommand(int userid, std::string_view reason);
std::string muteCommand(int userid, int minutes, std::string_view reason);
// A ban of the address (its port, if any, left off) for `duration` from now.
std::string banCommand(std::string_view address, std::chrono::seconds duration);
std::string unbanCommand(std::string_view address);
// The address without its port.
std::string_view addressHost(std::string_view address);

// One line of "listip": "127.  0.  0.  9 |  ban | 60 s".
struct BanEntry {
    std::string address;  // the blanks of the columns taken out
    std::string kind;     // "ban", "safe", ...
    std::string left;     // what the server says of its time, "60 s", "permanent"
    auto operator<=>(const BanEntry&) const = default;
};
std::vector<BanEntry> bansFromList(const std::vector<std::string>& lines);

// One active penalty of "penaltylist": "1 Frog mute (remaining: 299)".
struct Penalty {
    int userid = 0;
    std::string name;
    std::string kind;  // "mute", "cuff", ...
    std::optional<int> secondsLeft;
    auto operator<=>(const Penalty&) const = default;
};
std::vector<Penalty> penaltiesFromList(const std::vector<std::string>& lines);

}  // namespace rcon
