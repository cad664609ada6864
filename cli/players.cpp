/*
 * Keeps the raw lines servers gave to two questions and turns them into a table or JSON lines.
 * asked and heard file lines under their server; nothing is parsed until table or json calls
 * known, which joins both answers into one card and one player list. table hands these to
 * playersTable, which makes game text readable and aligns it, while json converts its text to
 * UTF-8. Neither changes what is kept, so both can be called at any time, and again after more
 * lines came.
 */
#include "cli/players.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "cli/json.hpp"
#include "rcon/quake_text.hpp"

namespace cli {

std::string_view stateName(rcon::PlayerState state) {
    switch (state) {
        case rcon::PlayerState::Playing:
            return "playing";
        case rcon::PlayerState::Connecting:
            return "connecting";
        case rcon::PlayerState::Zombie:
            return "zombie";
    }
    // Reached only by a value outside the three named states, which then counts as playing.
    return "playing";
}

void PlayersReport::asked(const std::string& server) {
    // The index is the size before the push, so it is the new entry's position; it stays right
    // because entries are only ever added at the end. Asking the same server twice changes
    // nothing, since emplace leaves a known name alone.
    if (index_.emplace(server, servers_.size()).second) servers_.push_back(Heard{server});
}

void PlayersReport::heard(const std::string& server, rcon::RequestId request,
                          const std::vector<std::string>& lines) {
    // Registers a server that was not asked before, so that at() below finds it.
    asked(server);
    auto& heard = servers_[index_.at(server)];
    if (request == kTableRequest) {
        heard.tableCame = true;
        // Appended, not replaced: an answer may come in several datagrams, and they are kept in
        // the order they are heard. Lines of any other request id are dropped.
        heard.table.insert(heard.table.end(), lines.begin(), lines.end());
    } else if (request == kAnswerRequest) {
        heard.answerCame = true;
        heard.answer.insert(heard.answer.end(), lines.begin(), lines.end());
    }
}

PlayersReport::Known PlayersReport::known(const Heard& heard) const {
    Known known{heard.server, std::nullopt, {}};
    const auto table = rcon::playersFromRconStatus(heard.table);
    const auto answer = rcon::statusAnswerFromLines(heard.answer);
    // An answer that could not be read stands in as an empty list, so one of the two is enough to
    // give players.
    known.players = rcon::joinPlayers(table ? *table : std::vector<rcon::Player>{},
                                      answer ? answer->players : std::vector<rcon::Player>{});
    // The card stays unset only when neither answer could be read, which cardLine reports as "no
    // answer". With the rcon table alone, it is made from a blank ServerInfo and the joined
    // players.
    if (answer || table)
        known.card = rcon::serverCard(answer ? answer->info : rcon::ServerInfo{}, known.players);
    return known;
}

namespace {

std::string readable(std::string_view bytes) {
    return rcon::readableQuakeText(bytes);
}

// Readable text is one column a byte.
std::string padded(std::string text, std::size_t width, bool right) {
    // Text that is too long is returned whole, not cut, so columns line up only if the width is
    // the widest cell's. With width 3, "7" becomes "  7" on the right and "7  " on the left.
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

std::string cardLine(const std::string& server, const std::optional<rcon::ServerCard>& card) {
    if (!card) return server + "  no answer\n";
    std::string line = server;
    const auto add = [&line](const std::string& part) {
        // Empty parts are skipped with their gap, so a server without a map name shows no wider
        // hole in its line.
        if (!part.empty()) line += "  " + part;
    };
    add(readable(card->hostname));
    add(readable(card->map));
    auto count = std::to_string(card->players);
    if (card->maxClients) count += "/" + std::to_string(*card->maxClients);
    // The singular is used only without a maximum: "1 player", but "1/16 players" and "0 players".
    count += card->players == 1 && !card->maxClients ? " player" : " players";
    if (card->spectators > 0) count += ", " + std::to_string(card->spectators) + " spectating";
    add(count);
    add(readable(card->version));
    if (!card->ktxVersion.empty()) add("KTX " + readable(card->ktxVersion));
    add(readable(card->mode));
    add(readable(card->matchStatus));
    return line + "\n";
}

}  // namespace

std::string playersTable(const std::string& server, const std::optional<rcon::ServerCard>& card,
                         const std::vector<rcon::Player>& players) {
    std::string text = cardLine(server, card);
    if (players.empty()) return text;
    constexpr std::size_t kColumns = 8;
    using Row = std::array<std::string, kColumns>;
    const Row header{"ID", "NAME", "FRAGS", "TIME", "PING", "TEAM", "ADDRESS", "STATE"};
    constexpr std::array<bool, kColumns> kRight{true, false, true, true, true, false, false, false};
    // The header is a row like the others, so its words count towards the widths too: "FRAGS"
    // keeps that column at least five wide.
    std::vector<Row> rows{header};
    for (const auto& player : players) {
        const auto number = [](const std::optional<int>& value) {
            return value ? std::to_string(*value) : std::string("-");
        };
        std::string state(stateName(player.state));
        // A spectator's state is named only when it is not playing: "spectator", but "spectator,
        // zombie".
        if (player.spectator)
            state =
                player.state == rcon::PlayerState::Playing ? "spectator" : "spectator, " + state;
        rows.push_back(Row{std::to_string(player.userid), readable(player.name),
                           std::to_string(player.frags), number(player.minutes),
                           number(player.ping), readable(player.team), player.address, state});
    }
    std::array<std::size_t, kColumns> widths{};
    for (const auto& row : rows)
        for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], row[i].size());
    for (const auto& row : rows) {
        std::string line = "  ";
        for (std::size_t i = 0; i < kColumns; ++i) {
            if (i > 0) line += "  ";
            // The last column is not padded, as nothing follows it to be aligned.
            line += i + 1 == kColumns ? row[i] : padded(row[i], widths[i], kRight[i]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

std::string PlayersReport::table() const {
    std::string text;
    for (const auto& heard : servers_) {
        const auto server = known(heard);
        text += playersTable(server.server, server.card, server.players);
    }
    return text;
}

std::string PlayersReport::json(bool readableText, bool asciiOnly) const {
    const auto text = [readableText](const std::string& bytes) {
        // The mapping works on the game's single bytes, so it must come before the conversion,
        // which makes two bytes of each high one. The conversion can't be left out either: dump
        // throws on a string that is not valid UTF-8.
        return latin1ToUtf8(readableText ? rcon::readableQuakeText(bytes) : bytes);
    };
    std::string lines;
    for (const auto& heard : servers_) {
        const auto server = known(heard);
        // The ordered kind writes keys in the order they are added here, where the plain one would
        // sort them.
        nlohmann::ordered_json object;
        object["server"] = latin1ToUtf8(server.server);
        // Added before it is known whether there is a card, so a server without an answer still
        // has the key, with an empty object.
        auto& card = object["card"] = nlohmann::ordered_json::object();
        if (server.card) {
            const auto& c = *server.card;
            card["hostname"] = text(c.hostname);
            card["map"] = text(c.map);
            card["players"] = c.players;
            // An unknown number is written as null and keeps its key, while the KTX version, mode
            // and match status below are left out when empty.
            card["maxclients"] = c.maxClients ? nlohmann::ordered_json(*c.maxClients) : nullptr;
            card["spectators"] = c.spectators;
            card["maxspectators"] =
                c.maxSpectators ? nlohmann::ordered_json(*c.maxSpectators) : nullptr;
            card["version"] = text(c.version);
            if (!c.ktxVersion.empty()) card["ktxver"] = text(c.ktxVersion);
            if (!c.mode.empty()) card["mode"] = text(c.mode);
            if (!c.matchStatus.empty()) card["status"] = text(c.matchStatus);
        }
        // ordered_json holds its members in a vector, so adding this key may move the ones before
        // it: `card` must not be used from here on. `players` stays good as long as no further key
        // is added to the object.
        auto& players = object["players"] = nlohmann::ordered_json::array();
        for (const auto& player : server.players) {
            nlohmann::ordered_json p;
            p["userid"] = player.userid;
            p["name"] = text(player.name);
            p["frags"] = player.frags;
            p["minutes"] = player.minutes ? nlohmann::ordered_json(*player.minutes) : nullptr;
            p["ping"] = player.ping ? nlohmann::ordered_json(*player.ping) : nullptr;
            p["team"] = text(player.team);
            p["skin"] = text(player.skin);
            p["spectator"] = player.spectator;
            p["address"] = latin1ToUtf8(player.address);
            p["state"] = stateName(player.state);
            players.push_back(std::move(p));
        }
        // An indent of -1 puts the object on one line, and dump escapes line ends inside strings,
        // so each LF in the result ends one server's object.
        lines += object.dump(-1, ' ', asciiOnly) + "\n";
    }
    return lines;
}

}  // namespace cli
