/*
 * Serves the pigpio socket protocol from a loopback listener, so that the real GPIO client can be
 * tested without hardware. The constructor binds an ephemeral port and starts an acceptor thread,
 * which gives each connection its own serving thread. Each serving thread reads 16-byte request
 * frames, passes them to answer and writes one reply per request. answer, the test-side setters
 * and the recorders all share mutex_, so tests may inspect or change the model while clients are
 * connected. The destructor must stop the acceptor before joining the serving threads, and may
 * close sockets only after both have ended.
 */
#include "support/fake_pigpiod.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantaro::control_unit::testing {

namespace {

// The highest processor GPIO that mode, level and read commands accept; PWM commands accept only 0
// to kMaxUserGpio.
constexpr unsigned kMaxGpio = 53;
constexpr unsigned kMaxUserGpio = 31;

// Reads exactly size bytes and retries after signals. It returns false when the peer closes (recv
// gives 0) or on any other error, so on success a frame is never half-filled.
bool read_all(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL makes a write to a client that has gone fail with an error instead of raising
// SIGPIPE in the test process.
bool write_all(int fd, const void* buffer, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Model entries that were never set read as fallback, so an untouched pin reports mode 0 and level
// 0.
int value_or(const std::map<unsigned, int>& map, unsigned key, int fallback) {
    const auto found = map.find(key);
    return found == map.end() ? fallback : found->second;
}

// The protocol is little-endian; so is every machine this runs on, which the check below keeps honest.
static_assert(std::endian::native == std::endian::little);

}  // namespace

// Port 0 lets the kernel choose a free port, which getsockname then reads back into port_. On
// failure the socket is closed here, because a throwing constructor runs no destructor. The
// acceptor thread is started last, so nothing can throw once it is running.
FakePigpiod::FakePigpiod() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake pigpiod: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error(std::string("fake pigpiod: cannot listen: ") + std::strerror(errno));
    }
    port_ = std::to_string(ntohs(addr.sin_port));
    acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ and the shutdowns are done under mutex_, so accept_loop either sees stopping_ or has
// already registered its connection to be shut down. Shutting a connection down makes its serving
// thread's read fail, and the thread returns.
FakePigpiod::~FakePigpiod() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Shutting down the listening socket makes accept4 fail, which ends accept_loop.
    acceptor_.join();
    // The acceptor has ended, so servers_ no longer grows.
    for (auto& server : servers_) server.join();
    // Descriptors are closed only after every serving thread has ended, so no new socket can reuse
    // one while a thread still reads it.
    for (int fd : connections_) ::close(fd);
    ::close(listen_fd_);
}

// An accept error other than EINTR ends the loop; this is how the destructor stops it.
void FakePigpiod::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // This is checked under the same mutex the destructor holds while shutting connections
        // down, so a connection accepted during shutdown is closed rather than served forever.
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.push_back(fd);
        servers_.emplace_back([this, fd] { serve(fd); });
    }
}

// The request frame is four native-order 32-bit words: command, p1, p2 and the number of extension
// bytes that follow.
void FakePigpiod::serve(int fd) {
    for (;;) {
        std::uint32_t frame[4];
        if (!read_all(fd, frame, sizeof frame)) return;
        DaemonCall call{frame[0], frame[1], frame[2], std::vector<std::uint8_t>(frame[3])};
        if (!call.ext.empty() && !read_all(fd, call.ext.data(), call.ext.size())) return;

        std::vector<std::uint8_t> data;
        const int result = answer(call, data);
        // The reply echoes cmd, p1 and p2 and carries the result in the fourth word; data bytes
        // follow only for results that have them.
        const std::uint32_t frame_out[4] = {call.cmd, call.p1, call.p2, static_cast<std::uint32_t>(result)};
        // One write for the frame and its data: a second small write would wait for the client's
        // delayed acknowledgement.
        std::vector<std::uint8_t> reply(sizeof frame_out);
        std::memcpy(reply.data(), frame_out, sizeof frame_out);
        reply.insert(reply.end(), data.begin(), data.end());
        if (!write_all(fd, reply.data(), reply.size())) return;
    }
}

// Every call is recorded first, including scripted, unknown and rejected ones. A scripted result
// takes precedence and leaves the model untouched. For an SPI transfer, a positive scripted result
// n also yields n zero bytes, e.g. script(kSpix, 3) answers 3 with {0, 0, 0}.
int FakePigpiod::answer(const DaemonCall& call, std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    const unsigned gpio = call.p1;

    if (const auto scripted = scripts_.find(call.cmd); scripted != scripts_.end()) {
        if (call.cmd == kSpix && scripted->second > 0) {
            data.assign(static_cast<std::size_t>(scripted->second), 0);
        }
        return scripted->second;
    }

    switch (call.cmd) {
    case kNoib:
        // Notification handles count up from 0, one per request.
        return next_notify_handle_++;
    case kBr1:
    case kNc:
        return 0;
    case kModes:
        // Mode values above 7 are refused. Mode and level commands take any GPIO up to 53, not
        // only user GPIOs.
        if (gpio > kMaxGpio) return kBadGpio;
        if (call.p2 > 7) return kBadMode;
        modes_[gpio] = static_cast<int>(call.p2);
        return 0;
    case kModeg:
        if (gpio > kMaxGpio) return kBadGpio;
        return value_or(modes_, gpio, 0);
    case kRead:
        if (gpio > kMaxGpio) return kBadGpio;
        return value_or(levels_, gpio, 0);
    case kWrite:
        if (gpio > kMaxGpio) return kBadGpio;
        if (call.p2 > 1) return kBadLevel;
        levels_[gpio] = static_cast<int>(call.p2);
        return 0;
    case kPwm:
        if (gpio > kMaxUserGpio) return kBadUserGpio;
        // Duty cycles above 255 are refused, and starting PWM does not change the pin's recorded
        // mode.
        if (call.p2 > 255) return kBadDutyCycle;
        duty_cycles_[gpio] = static_cast<int>(call.p2);
        return 0;
    case kPfs:
        if (gpio > kMaxUserGpio) return kBadUserGpio;
        // The requested frequency is stored and returned as the granted one.
        frequencies_[gpio] = static_cast<int>(call.p2);
        return static_cast<int>(call.p2);
    case kPfg:
        if (gpio > kMaxUserGpio) return kBadUserGpio;
        return value_or(frequencies_, gpio, 0);
    case kGdc:
        if (gpio > kMaxUserGpio) return kBadUserGpio;
        // Until kPwm or set_duty_cycle sets a duty cycle, reading it fails with kNotPwmGpio.
        if (!duty_cycles_.contains(gpio)) return kNotPwmGpio;
        return duty_cycles_[gpio];
    case kSpio:
        // SPI handles count up from 0 and are never reused after a close.
        spi_handles_.insert(next_spi_handle_);
        return static_cast<int>(next_spi_handle_++);
    case kSpic:
        // Closing an unknown or already closed handle fails with kBadHandle.
        return spi_handles_.erase(call.p1) == 1 ? 0 : kBadHandle;
    case kSpix: {
        if (!spi_handles_.contains(call.p1)) return kBadHandle;
        // convert always replies with three bytes, so a transfer on an open handle answers 3.
        const auto reply = convert(call.ext);
        data.assign(reply.begin(), reply.end());
        return static_cast<int>(data.size());
    }
    default:
        // Commands without a model answer -1.
        return -1;
    }
}

// A request that fails any of the checks gets three zero bytes. For tx = {0x07, 0x40, 0x00} the
// channel is (1 << 2) | 1 = 5; with raw 0xABC on that channel, the reply is {0xFF, 0xFA, 0xBC}.
std::array<std::uint8_t, 3> FakePigpiod::convert(const std::vector<std::uint8_t>& tx) const {
    // Start bit and single-ended bit, then three channel bits spread over the first two bytes.
    if (tx.size() != 3 || (tx[0] & 0xF8) != 0 || (tx[0] & 0x06) != 0x06 || (tx[1] & 0x3F) != 0 || tx[2] != 0) {
        return {0, 0, 0};
    }
    const unsigned channel = ((tx[0] & 1u) << 2) | (tx[1] >> 6);
    const unsigned raw = channels_[channel];
    return {0xFF, static_cast<std::uint8_t>(0xF0 | (raw >> 8)), static_cast<std::uint8_t>(raw & 0xFF)};
}

// The setters write the model directly, without the range checks that answer applies to client
// commands.
void FakePigpiod::set_mode(unsigned gpio, int mode) {
    std::lock_guard lock(mutex_);
    modes_[gpio] = mode;
}

int FakePigpiod::mode(unsigned gpio) const {
    std::lock_guard lock(mutex_);
    return value_or(modes_, gpio, 0);
}

void FakePigpiod::set_level(unsigned gpio, int level) {
    std::lock_guard lock(mutex_);
    levels_[gpio] = level;
}

int FakePigpiod::level(unsigned gpio) const {
    std::lock_guard lock(mutex_);
    return value_or(levels_, gpio, 0);
}

void FakePigpiod::set_duty_cycle(unsigned gpio, int duty) {
    std::lock_guard lock(mutex_);
    duty_cycles_[gpio] = duty;
}

std::optional<int> FakePigpiod::duty_cycle(unsigned gpio) const {
    std::lock_guard lock(mutex_);
    const auto found = duty_cycles_.find(gpio);
    return found == duty_cycles_.end() ? std::nullopt : std::optional<int>(found->second);
}

int FakePigpiod::frequency(unsigned gpio) const {
    std::lock_guard lock(mutex_);
    return value_or(frequencies_, gpio, 0);
}

// at throws std::out_of_range for channel 8 and above. Only the low 12 bits are kept, so 0x1234 is
// stored as 0x234.
void FakePigpiod::set_channel(unsigned channel, unsigned raw) {
    std::lock_guard lock(mutex_);
    channels_.at(channel) = raw & 0x0FFF;
}

// Returns a copy taken under the lock, so a test can inspect it while clients keep changing the
// set.
std::set<std::uint32_t> FakePigpiod::open_spi_handles() const {
    std::lock_guard lock(mutex_);
    return spi_handles_;
}

void FakePigpiod::script(std::uint32_t cmd, int result) {
    std::lock_guard lock(mutex_);
    scripts_[cmd] = result;
}

void FakePigpiod::clear_script(std::uint32_t cmd) {
    std::lock_guard lock(mutex_);
    scripts_.erase(cmd);
}

std::vector<DaemonCall> FakePigpiod::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Returns only the calls of cmd, in the order they arrived.
std::vector<DaemonCall> FakePigpiod::calls(std::uint32_t cmd) const {
    std::lock_guard lock(mutex_);
    std::vector<DaemonCall> selected;
    for (const auto& call : calls_) {
        if (call.cmd == cmd) selected.push_back(call);
    }
    return selected;
}

void FakePigpiod::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Shuts the sockets down without closing them. Their serving threads end, but the descriptors stay
// listed until the destructor closes them, and clients that connect afterwards are still served.
void FakePigpiod::break_connections() {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vantaro::control_unit::testing
