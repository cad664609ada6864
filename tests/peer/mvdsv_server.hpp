#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

// How the server is set up; unset values leave mvdsv's own defaults.
struct MvdsvOptions {
    // No blanks, quotes, '$', ';' or control characters: the config parser would change them.
    std::string password = "peer_secret_7";
    std::optional<int> cryptRcon;          // sv_crypt_rcon (mvdsv: 1, hashed requests only)
    std::optional<int> rconLimit;          // sv_rconlim (mvdsv: 10; 0 = no limit)
    std::vector<std::string> extraConfig;  // more config lines
    // Ends the server even when this process dies before its destructor runs.
    std::chrono::seconds lifetime{120};
};

// A real mvdsv bound to 127.0.0.1 on a free UDP port, for as long as the object lives.
// The constructor returns once the server answers; it throws std::runtime_error (with
// the start script's output) when it cannot start one.
class MvdsvServer {
  public:
    static constexpr std::string_view kBinary = "/usr/games/mvdsv";
    static bool installed();

    explicit MvdsvServer(MvdsvOptions options = {});
    ~MvdsvServer();
    MvdsvServer(const MvdsvServer&) = delete;
    MvdsvServer& operator=(const MvdsvServer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& password() const { return options_.password; }

    // What this server has written to its log so far.
    std::string log() const;
    // Polls the log until it holds `text`; false when `bound` passes first.
    bool waitForLog(std::string_view text,
                    std::chrono::milliseconds bound = std::chrono::seconds(3)) const;

  private:
    bool tryStart(std::string& output);
    std::vector<std::string> environment() const;
    std::string logPath() const;
    std::string configPath() const;

    MvdsvOptions options_;
    std::uint16_t port_ = 0;
    pid_t pid_ = 0;
    std::size_t logStart_ = 0;  // the log file is appended to; a reused port finds old runs
};

}  // namespace peer
