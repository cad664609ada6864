#include "tests/peer/qw_player.hpp"

#include <stdexcept>

namespace peer {
namespace {

// QuakeWorld's protocol version, as "connect" names it.
constexpr int kProtocolVersion = 28;
const std::string kOutOfBand("\xFF\xFF\xFF\xFF", 4);

// The challenge's digits after the 'c' of the server's answer.
std::string challengeOf(const std::string& answer) {
    if (answer.size() < 6 || answer.compare(0, 5, kOutOfBand + "c") != 0)
        throw std::runtime_error("no challenge from the server");
    const auto digits = answer.substr(5);
    return digits.substr(0, digits.find('\0'));
}

std::string userinfoText(const QwPlayer::Userinfo& info) {
    std::string text = "\\name\\" + info.name;
    if (!info.team.empty()) text += "\\team\\" + info.team;
    if (!info.skin.empty()) text += "\\skin\\" + info.skin;
    if (info.spectator) text += "\\spectator\\1";
    return text;
}

}  // namespace

QwPlayer::QwPlayer(std::uint16_t serverPort, const Userinfo& userinfo) : socket_(serverPort) {
    socket_.send(kOutOfBand + "getchallenge\n");
    const auto challenge = socket_.receive();
    if (!challenge) throw std::runtime_error("the server gave no challenge");
    // The qport tells the server's netchan one client behind an address from another.
    const auto qport = std::to_string(socket_.localPort());
    socket_.send(kOutOfBand + "connect " + std::to_string(kProtocolVersion) + " " + qport + " " +
                 challengeOf(*challenge) + " \"" + userinfoText(userinfo) + "\"\n");
    const auto accepted = socket_.receive();
    if (!accepted || accepted->compare(0, 5, kOutOfBand + "j") != 0)
        throw std::runtime_error("the server did not accept the player: " +
                                 accepted.value_or("no answer"));
}

}  // namespace peer
