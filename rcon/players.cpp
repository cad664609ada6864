/*
 * Turns the text a server sends back into players, server details, bans and penalties, and builds
 * the kick, mute, ban and unban commands. playersFromRconStatus picks a table reader by the
 * heading it finds, statusAnswerFromLines reads the connectionless answer, and joinPlayers merges
 * the two lists for serverCard to count. Most row readers work from the right end, because a name
 * may hold blanks and digits while the columns after it are regular. The takeLast helpers shorten
 * the view handed to them, so the order of their calls is the order of the columns, read
 * backwards. Nothing is kept between calls, and a line that does not fit ends its table or is
 * skipped.
 */
#include "rcon/players.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace rcon {

namespace {

// The carriage return counts as a blank, so a line that still ends in one compares equal to the
// headings below.
constexpr std::string_view kBlanks{" \t\r"};

std::string_view trimRight(std::string_view text) {
    const auto end = text.find_last_not_of(kBlanks);
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// The result is a view into the caller's text, as with the other helpers here, so it must be
// copied into a string before that text goes away.
std::string_view trim(std::string_view text) {
    const auto start = text.find_first_not_of(kBlanks);
    return start == std::string_view::npos ? std::string_view{} : trimRight(text.substr(start));
}

// The whole text must be one int: "-5" is read, while "", "+5", " 5", "12a" and a value too large
// for int give none. The row readers rely on this strictness to tell a number column from a word.
std::optional<int> wholeNumber(std::string_view text) {
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// mvdsv prints a userid in gold digits (0x12 is 0).
std::optional<int> goldNumber(std::string_view text) {
    std::string digits(text);
    for (auto& c : digits) {
        // The high bit is dropped for the comparison, so 0x92 reads as 0 just as 0x12 does. Other
        // bytes stay as they were: plain digits still count, and anything else makes wholeNumber
        // refuse the text.
        const auto byte = static_cast<unsigned char>(c) & 0x7F;
        if (byte >= 0x12 && byte <= 0x1B) c = static_cast<char>('0' + (byte - 0x12));
    }
    return wholeNumber(digits);
}

// The last blank-separated word of `text`, taken off it.
std::string_view takeLastWord(std::string_view& text) {
    // The blanks that padded the column come off first; without this the second call on a padded
    // row would return an empty word. On empty text the word is empty, which wholeNumber turns
    // into none.
    text = trimRight(text);
    const auto blank = text.find_last_of(' ');
    const auto word = blank == std::string_view::npos ? text : text.substr(blank + 1);
    text = blank == std::string_view::npos ? std::string_view{} : text.substr(0, blank);
    return word;
}

// The last quoted string of `text`, its quotes and the blank before them taken off it.
std::optional<std::string_view> takeLastQuoted(std::string_view& text) {
    if (text.size() < 2 || text.back() != '"') return std::nullopt;
    // The search starts one before the closing quote, so that quote cannot match itself. For a
    // bare pair of quotes it finds position 0 and the string is empty, which is not the same as
    // none.
    const auto open = text.rfind('"', text.size() - 2);
    if (open == std::string_view::npos) return std::nullopt;
    const auto quoted = text.substr(open + 1, text.size() - open - 2);
    text = trimRight(text.substr(0, open));
    return quoted;
}

// Needs a dot or a colon besides the allowed characters, so a hex-looking word such as "abc" does
// not pass. A blank is not allowed, so a whole player row cannot pass either, nor can CONNECTING
// or ZOMBIE.
bool isAddressLike(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789.:[]abcdefABCDEF") == text.npos &&
           text.find_first_of(".:") != text.npos;
}

std::optional<PlayerState> stateWord(std::string_view text) {
    if (text == "CONNECTING") return PlayerState::Connecting;
    if (text == "ZOMBIE") return PlayerState::Zombie;
    return std::nullopt;
}

// mvdsv: "%-18s %4i %5i %6s %s" (name, ping, frags, gold userid, " (s)"), then the address
// line, a real ip line if known, and CONNECTING or ZOMBIE.
std::optional<Player> mvdsvPlayerLine(std::string_view line) {
    Player player;
    auto rest = trimRight(line);
    if (rest.ends_with("(s)")) {
        player.spectator = true;
        rest.remove_suffix(3);
    }
    const auto id = goldNumber(takeLastWord(rest));
    const auto frags = wholeNumber(takeLastWord(rest));
    const auto ping = wholeNumber(takeLastWord(rest));
    if (!id || !frags || !ping) return std::nullopt;
    player.userid = *id;
    player.frags = *frags;
    player.ping = *ping;
    player.name = std::string(trimRight(rest));
    return player;
}

std::vector<Player> mvdsvTable(const std::vector<std::string>& lines, std::size_t at) {
    std::vector<Player> players;
    while (at < lines.size()) {
        auto player = mvdsvPlayerLine(lines[at]);
        if (!player) break;
        ++at;
        // The line after a player's row is taken as the address whatever it holds. The two lines
        // after it are optional, so each is tested before it is consumed; otherwise the next
        // player's row would be swallowed.
        if (at < lines.size()) player->address = std::string(trim(lines[at++]));
        // A real ip, when the player's client told one.
        if (at < lines.size() && isAddressLike(trim(lines[at]))) ++at;
        if (at < lines.size())
            if (const auto state = stateWord(trim(lines[at]))) {
                player->state = *state;
                ++at;
            }
        players.push_back(std::move(*player));
    }
    return players;
}

// FTE (and the QuakeWorld it grew from): "%-16.16s  %6i %5i" and " (s)", then the address
// in 16 columns after two blanks, then CONNECTING, ZOMBIE or "rate ping drop".
std::vector<Player> fteTable(const std::vector<std::string>& lines, std::size_t at) {
    std::vector<Player> players;
    constexpr std::size_t kNameColumns = 16, kAddressEnd = 18;
    // A player takes two lines here, so a row without its second line is not read.
    while (at + 1 < lines.size()) {
        std::string_view line = lines[at];
        // Also keeps the substr below within the line.
        if (line.size() <= kNameColumns) break;
        Player player;
        // The name is cut by columns rather than by words, so digits at the end of a name are not
        // mistaken for the userid.
        auto rest = trimRight(line.substr(kNameColumns));
        if (rest.ends_with("(s)")) {
            player.spectator = true;
            rest.remove_suffix(3);
        }
        const auto frags = wholeNumber(takeLastWord(rest));
        const auto id = wholeNumber(takeLastWord(rest));
        // Between the name's columns and the two numbers there may be nothing but blanks; other
        // text means the table is over.
        if (!frags || !id || !trim(rest).empty()) break;
        player.userid = *id;
        player.frags = *frags;
        player.name = std::string(trimRight(line.substr(0, kNameColumns)));
        std::string_view second = lines[at + 1];
        at += 2;
        player.address = std::string(trim(second.substr(0, std::min(second.size(), kAddressEnd))));
        // substr throws when it starts past the end, hence the test for a short line, whose tail
        // is then empty and leaves the ping unset.
        auto tail = trim(second.size() > kAddressEnd ? second.substr(kAddressEnd) : "");
        if (const auto state = stateWord(tail)) {
            player.state = *state;
        } else {
            takeLastWord(tail);  // drop
            // With "2500 25 0" the call above takes the 0 off and this one reads 25. A player who
            // is connecting or a zombie has no ping in this form, and joinPlayers may fill it from
            // the other answer.
            player.ping = wholeNumber(takeLastWord(tail));
        }
        players.push_back(std::move(player));
    }
    return players;
}

// The console's wide form, which some servers and mods print to rcon too: "frags userid
// address name rate ping drop" (a frag count first), CONNECTING or ZOMBIE after the name.
std::vector<Player> fragsFirstTable(const std::vector<std::string>& lines, std::size_t at) {
    std::vector<Player> players;
    for (; at < lines.size(); ++at) {
        auto rest = trim(lines[at]);
        if (rest.empty()) break;
        // Takes the first word off `rest`, which it holds by reference. Each call moves on by one
        // column, so the three calls below must stay separate statements in this order.
        const auto word = [&rest] {
            rest = trim(rest);
            const auto blank = std::min(rest.find(' '), rest.size());
            const auto taken = rest.substr(0, blank);
            rest.remove_prefix(blank);
            return taken;
        };
        Player player;
        const auto frags = wholeNumber(word());
        const auto id = wholeNumber(word());
        const auto address = word();
        if (!frags || !id || !isAddressLike(address)) break;
        player.frags = *frags;
        player.userid = *id;
        player.address = std::string(address);
        rest = trimRight(rest);
        if (rest.ends_with("(s)")) {
            player.spectator = true;
            rest = trimRight(rest.substr(0, rest.size() - 3));
        }
        // The end of the row is tried on a copy, so that `rest` still holds the whole name if the
        // last words turn out not to be columns.
        auto last = rest;
        if (const auto state = stateWord(takeLastWord(last))) {
            player.state = *state;
            rest = last;
        } else {
            last = rest;
            takeLastWord(last);  // drop
            const auto ping = wholeNumber(takeLastWord(last));
            const auto rate = wholeNumber(takeLastWord(last));
            // "Frog one 2500 25 0" gives ping 25 and the name "Frog one". Without a number in both
            // places the words are left in the name and the ping stays unset.
            if (ping && rate) {
                player.ping = ping;
                rest = last;
            }
        }
        player.name = std::string(trim(rest));
        players.push_back(std::move(player));
    }
    return players;
}

// Splits "\map\dm4\mode\1on1" into (map, dm4) and (mode, 1on1). An empty value is kept as an empty
// string, a last key with no backslash after it is dropped, and a repeated key is kept twice, of
// which infoValue returns the first.
ServerInfo parseInfo(std::string_view text) {
    ServerInfo info;
    if (!text.starts_with('\\')) return info;
    text.remove_prefix(1);
    while (!text.empty()) {
        const auto keyEnd = text.find('\\');
        if (keyEnd == std::string_view::npos) break;
        auto key = text.substr(0, keyEnd);
        text.remove_prefix(keyEnd + 1);
        const auto valueEnd = std::min(text.find('\\'), text.size());
        info.emplace_back(std::string(key), std::string(text.substr(0, valueEnd)));
        // The last value has no backslash after it, so the count is held to what is left; removing
        // more than the view holds is undefined.
        text.remove_prefix(std::min(valueEnd + 1, text.size()));
    }
    return info;
}

// "userid frags minutes ping "name" "skin" top bottom "team"": the name is what is left
// between the numbers and the skin, so a quote in it does no harm.
std::optional<Player> answerPlayerLine(std::string_view line) {
    Player player;
    auto rest = trimRight(line);
    const auto firstQuote = rest.find('"');
    if (firstQuote == std::string_view::npos) return std::nullopt;
    auto numbers = rest.substr(0, firstQuote);
    rest.remove_prefix(firstQuote);
    std::optional<int> values[4];
    for (auto& value : values) {
        numbers = trim(numbers);
        const auto blank = std::min(numbers.find(' '), numbers.size());
        value = wholeNumber(numbers.substr(0, blank));
        if (!value) return std::nullopt;
        numbers.remove_prefix(blank);
    }
    // A fifth word before the first quote means this is not a player line.
    if (!trim(numbers).empty()) return std::nullopt;
    // The team comes after the colours when teams are asked for.
    std::string_view team;
    // A line that ends in a team ends in a quote, so its last word is no number even for a team
    // named "red 5". A line without one ends in the bottom colour.
    if (const auto colours = rest.rfind(' ');
        colours != std::string_view::npos && !wholeNumber(rest.substr(colours + 1))) {
        const auto quoted = takeLastQuoted(rest);
        if (!quoted) return std::nullopt;
        team = *quoted;
    }
    // Takes the bottom colour, then the top one; they are checked but not kept. This leaves the
    // skin's closing quote at the end, where takeLastQuoted needs it.
    if (!wholeNumber(takeLastWord(rest)) || !wholeNumber(takeLastWord(rest))) return std::nullopt;
    const auto skin = takeLastQuoted(rest);
    if (!skin || rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
    // With the skin gone, the outermost quotes are the name's own, so "Fr"og" keeps its inner
    // quote.
    auto name = rest.substr(1, rest.size() - 2);
    player.userid = *values[0];
    player.frags = *values[1];
    player.minutes = *values[2];
    player.ping = *values[3];
    // A spectator's frags are -9999, its ping negative and its name marked.
    if (name.starts_with("\\s\\")) {
        player.spectator = true;
        name.remove_prefix(3);
        player.frags = 0;
        // A ping of -40 becomes 40, so spectators' pings compare with those of the rcon table.
        if (*player.ping < 0) player.ping = -*player.ping;
    }
    player.name = std::string(name);
    player.skin = std::string(*skin);
    player.team = std::string(team);
    return player;
}

std::optional<int> infoNumber(const ServerInfo& info, std::string_view key) {
    const auto value = infoValue(info, key);
    return value ? wholeNumber(*value) : std::nullopt;
}

}  // namespace

std::optional<std::string> infoValue(const ServerInfo& info, std::string_view key) {
    for (const auto& [name, value] : info)
        if (name == key) return value;
    return std::nullopt;
}

// The first known heading decides the form. A heading with no rows under it gives an empty list,
// which tells an empty server from a reply that holds no table.
std::optional<std::vector<Player>> playersFromRconStatus(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = trimRight(lines[i]);
        if (line == "name               ping frags   id") {
            // The three heading lines, then the rule.
            auto at = i + 1;
            while (at < lines.size() && !lines[at].starts_with("---")) ++at;
            // Without a rule `at` is already the number of lines and this passes one more; the
            // table readers test the index first and return no players.
            return mvdsvTable(lines, at + 1);
        }
        if (line.starts_with("frags ") && line.find(" address") != line.npos &&
            line.find(" name") != line.npos) {
            auto at = i + 1;
            // The rule is optional in this form, so the rows may start right under the heading.
            if (at < lines.size() && lines[at].starts_with("---")) ++at;
            return fragsFirstTable(lines, at);
        }
        if (line == "name               userid frags") {
            auto at = i + 1;
            while (at < lines.size() && !trim(lines[at]).starts_with("---")) ++at;
            return fteTable(lines, at + 1);
        }
    }
    return std::nullopt;
}

std::optional<StatusAnswer> statusAnswerFromLines(const std::vector<std::string>& lines) {
    if (lines.empty() || !lines.front().starts_with('\\')) return std::nullopt;
    StatusAnswer answer;
    answer.info = parseInfo(lines.front());
    // Lines that do not read as a player are passed over, so one odd line does not cost the rest
    // of the answer.
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (auto player = answerPlayerLine(lines[i])) answer.players.push_back(std::move(*player));
    return answer;
}

std::vector<Player> joinPlayers(const std::vector<Player>& table,
                                const std::vector<Player>& answer) {
    std::map<int, Player> byId;
    // emplace leaves an existing entry alone, so the first of two rows with the same userid wins.
    for (const auto& player : table) byId.emplace(player.userid, player);
    for (const auto& queried : answer) {
        // A userid the table lacks is added whole from the answer, without an address. One it has
        // is completed field by field below, and the table's frags, address and state stay.
        const auto [found, isNew] = byId.emplace(queried.userid, queried);
        if (isNew) continue;
        auto& player = found->second;
        player.minutes = queried.minutes;
        player.team = queried.team;
        player.skin = queried.skin;
        // The table cuts long names (FTE at 16), the answer quotes them whole.
        if (queried.name.starts_with(player.name)) player.name = queried.name;
        // A ping from the table is kept; the answer's fills in where the table had none.
        if (!player.ping) player.ping = queried.ping;
        player.spectator = player.spectator || queried.spectator;
    }
    std::vector<Player> players;
    players.reserve(byId.size());
    for (auto& [id, player] : byId) players.push_back(std::move(player));
    return players;
}

ServerCard serverCard(const ServerInfo& info, const std::vector<Player>& players) {
    ServerCard card;
    card.hostname = infoValue(info, "hostname").value_or("");
    card.map = infoValue(info, "map").value_or("");
    card.version = infoValue(info, "*version").value_or("");
    card.maxClients = infoNumber(info, "maxclients");
    card.maxSpectators = infoNumber(info, "maxspectators");
    card.ktxVersion = infoValue(info, "ktxver").value_or("");
    card.mode = infoValue(info, "mode").value_or("");
    card.matchStatus = infoValue(info, "status").value_or("");
    // Players still connecting and zombies are counted too, since the state is not looked at.
    for (const auto& player : players) ++(player.spectator ? card.spectators : card.players);
    return card;
}

std::string reasonWords(std::string_view reason) {
    std::string words;
    for (const char c : reason) {
        // As a signed char, a Quake byte above 0x7F would be negative, fall below 0x20 and be lost
        // as a control character.
        const auto byte = static_cast<unsigned char>(c);
        const bool blank =
            byte < 0x20 || byte == 0x7F || c == ' ' || c == '"' || c == ';' || c == '\\';
        if (blank) {
            // A blank is added after a word, not at the start or after another blank, so one at
            // most is left to remove at the end: `no; "spam"` becomes "no spam".
            if (!words.empty() && words.back() != ' ') words += ' ';
        } else {
            words += c;
        }
    }
    if (!words.empty() && words.back() == ' ') words.pop_back();
    return words;
}

namespace {
std::string withReason(std::string command, std::string_view reason) {
    // A reason with nothing left after cleaning adds nothing, not even a trailing blank.
    if (const auto words = reasonWords(reason); !words.empty()) command += " " + words;
    return command;
}
}  // namespace

std::string kickCommand(int userid, std::string_view reason) {
    return withReason("kick " + std::to_string(userid), reason);
}

std::string muteCommand(int userid, int minutes, std::string_view reason) {
    return withReason("mute " + std::to_string(userid) + " " + std::to_string(minutes), reason);
}

std::string_view addressHost(std::string_view address) {
    // An IPv6 address has colons of its own; only a bracketed one has a port after them.
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        return close == std::string_view::npos ? address : address.substr(1, close - 1);
    }
    const auto colon = address.find(':');
    if (colon != address.rfind(':')) return address;
    return address.substr(0, colon);
}

std::string banCommand(std::string_view address, std::chrono::seconds duration) {
    return "addip " + std::string(addressHost(address)) + " ban +" +
           std::to_string(duration.count());
}

std::string unbanCommand(std::string_view address) {
    // Cuts the address as banCommand does, so a player's address with its port names the same
    // entry in both.
    return "removeip " + std::string(addressHost(address));
}

std::vector<BanEntry> bansFromList(const std::vector<std::string>& lines) {
    std::vector<BanEntry> bans;
    for (const auto& line : lines) {
        const std::string_view text = line;
        const auto bar = text.find('|');
        if (bar == std::string_view::npos) continue;
        const auto second = text.find('|', bar + 1);
        BanEntry entry;
        for (const char c : text.substr(0, bar))
            if (c != ' ') entry.address += c;
        if (!isAddressLike(entry.address)) continue;
        entry.kind = std::string(
            trim(text.substr(bar + 1, second == text.npos ? text.npos : second - bar - 1)));
        if (second != text.npos) entry.left = std::string(trim(text.substr(second + 1)));
        bans.push_back(std::move(entry));
    }
    return bans;
}

std::vector<Penalty> penaltiesFromList(const std::vector<std::string>& lines) {
    std::vector<Penalty> penalties;
    bool active = false;
    for (const auto& line : lines) {
        const auto text = trimRight(line);
        if (text.ends_with("Penalty List:")) {
            // Each heading sets this anew, so rows count from an "Active" heading until a list
            // with another heading begins.
            active = text.starts_with("Active");
            continue;
        }
        if (!active || text.empty()) continue;
        Penalty penalty;
        auto rest = text;
        if (const auto open = rest.rfind(" (remaining: ");
            open != rest.npos && rest.ends_with(')')) {
            // The marker is 13 characters long and the closing bracket is one more. In "1 Frog
            // mute (remaining: 299)" it starts at 11 and the line has 28, so 3 characters are read
            // from 24: "299".
            penalty.secondsLeft = wholeNumber(rest.substr(open + 13, rest.size() - open - 14));
            rest = rest.substr(0, open);
        }
        // The kind is the last word and the userid the first, so everything between them is the
        // name, blanks included. Text that does not start with a number is skipped below.
        penalty.kind = std::string(takeLastWord(rest));
        rest = trim(rest);
        const auto blank = std::min(rest.find(' '), rest.size());
        const auto id = wholeNumber(rest.substr(0, blank));
        if (!id || penalty.kind.empty()) continue;
        penalty.userid = *id;
        penalty.name = std::string(blank < rest.size() ? rest.substr(blank + 1) : "");
        penalties.push_back(std::move(penalty));
    }
    return penalties;
}

}  // namespace rcon
