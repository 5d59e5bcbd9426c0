#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantaro::control_unit::testing {

// Command numbers of the pigpio socket protocol, as the client library sends them.
enum PigpioCommand : std::uint32_t {
    kModes = 0,   // set mode
    kModeg = 1,   // get mode
    kRead = 3,
    kWrite = 4,
    kPwm = 5,     // set duty cycle
    kPfs = 7,     // set PWM frequency
    kBr1 = 10,    // read bank 1 (sent by the client right after connecting)
    kNc = 21,     // notification close (sent by the client when it stops)
    kPfg = 23,    // get PWM frequency
    kSpio = 71,   // SPI open
    kSpic = 72,   // SPI close
    kSpix = 75,   // SPI transfer
    kGdc = 83,    // get duty cycle
    kNoib = 99,   // open the notification socket
};

// Result codes the model answers with.
inline constexpr int kBadUserGpio = -2;
inline constexpr int kBadGpio = -3;
inline constexpr int kBadMode = -4;
inline constexpr int kBadLevel = -5;
inline constexpr int kBadDutyCycle = -8;
inline constexpr int kBadHandle = -25;
inline constexpr int kNotPwmGpio = -92;

struct DaemonCall {
    std::uint32_t cmd = 0;
    std::uint32_t p1 = 0;
    std::uint32_t p2 = 0;
    std::vector<std::uint8_t> ext;  // extension bytes after the frame
};

// A pigpio daemon on 127.0.0.1 (ephemeral port) that models GPIO modes, levels, PWM and an
// eight-channel 12-bit SPI converter, records every command and answers scripted results.
class FakePigpiod {
public:
    FakePigpiod();
    ~FakePigpiod();
    FakePigpiod(const FakePigpiod&) = delete;
    FakePigpiod& operator=(const FakePigpiod&) = delete;

    const char* address() const { return "127.0.0.1"; }
    const char* port() const { return port_.c_str(); }

    // Model state, by processor GPIO number.
    void set_mode(unsigned gpio, int mode);
    int mode(unsigned gpio) const;
    void set_level(unsigned gpio, int level);
    int level(unsigned gpio) const;
    void set_duty_cycle(unsigned gpio, int duty);
    std::optional<int> duty_cycle(unsigned gpio) const;  // empty while PWM was never started
    int frequency(unsigned gpio) const;

    // Converter input of one channel (12 bits). Replies carry ones in every don't-care bit.
    void set_channel(unsigned channel, unsigned raw);
    std::set<std::uint32_t> open_spi_handles() const;

    // Every later call of cmd is answered with result and changes nothing. A positive
    // scripted transfer result is followed by that many data bytes.
    void script(std::uint32_t cmd, int result);
    void clear_script(std::uint32_t cmd);

    std::vector<DaemonCall> calls() const;
    std::vector<DaemonCall> calls(std::uint32_t cmd) const;
    void clear_calls();

    // Drops every client connection, as a dying daemon would.
    void break_connections();

private:
    void accept_loop();
    void serve(int fd);
    // Returns the result and fills the reply's data bytes.
    int answer(const DaemonCall& call, std::vector<std::uint8_t>& data);
    std::array<std::uint8_t, 3> convert(const std::vector<std::uint8_t>& tx) const;

    int listen_fd_ = -1;
    std::string port_;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> connections_;
    std::vector<std::thread> servers_;
    std::vector<DaemonCall> calls_;
    std::map<std::uint32_t, int> scripts_;
    std::map<unsigned, int> modes_;
    std::map<unsigned, int> levels_;
    std::map<unsigned, int> duty_cycles_;
    std::map<unsigned, int> frequencies_;
    std::array<unsigned, 8> channels_{};
    std::set<std::uint32_t> spi_handles_;
    std::uint32_t next_spi_handle_ = 0;
    int next_notify_handle_ = 0;
};

}  // namespace vantaro::control_unit::testing
