// --players: who is on each server, as a table for people or one JSON object a server.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rcon/exchange.hpp"
#include "rcon/players.hpp"

namespace cli {

// What each server said to the two questions, kept until every server is done.
class PlayersReport {
  public:
    // The ids the session gives the rcon "status" and the players query of each server.
    static constexpr rcon::RequestId kTableRequest = 1;
    static constexpr rcon::RequestId kAnswerRequest = 2;

    // A server is asked; the report lists servers in this order.
    void asked(const std::string& server);
    // Lines of one datagram of the answer to `request`.
    void heard(const std::string& server, rcon::RequestId request,
               const std::vector<std::string>& lines);

    // The servers in the order asked, with a line per player under a line for the server.
    std::string table() const;
    // One object a line and server; `readable` and `asciiOnly` as for the commands' objects.
    std::string json(bool readable, bool asciiOnly) const;

  private:
    struct Heard {
        std::string server;
        std::vector<std::string> table{};
        std::vector<std::string> answer{};
        bool tableCame = false;
        bool answerCame = false;
    };
    struct Known {
        std::string server;
        std::optional<rcon::ServerCard> card;
        std::vector<rcon::Player> players;
    };
    Known known(const Heard& heard) const;

    std::vector<Heard> servers_;
    std::map<std::string, std::size_t> index_;
};

// The table of one server: its card, then its players under a header, columns aligned.
std::string playersTable(const std::string& server, const std::optional<rcon::ServerCard>& card,
                         const std::vector<rcon::Player>& players);
// How the table and the objects name a player's state: "playing", "connecting", "zombie".
std::string_view stateName(rcon::PlayerState state);

}  // namespace cli
