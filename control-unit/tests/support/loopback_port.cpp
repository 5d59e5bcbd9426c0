/*
 * Finds loopback ports for tests: BoundLoopbackPort holds a kernel-chosen port that is bound but
 * not listening, and free_loopback_port probes random ports below the ephemeral range by binding
 * and releasing them.
 */
#include "support/loopback_port.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantaro::control_unit::testing {

// The zeroed port asks the kernel to choose one; getsockname then reads back which one it chose.
BoundLoopbackPort::BoundLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

BoundLoopbackPort::~BoundLoopbackPort() { ::close(fd_); }

std::uint16_t free_loopback_port() {
    unsigned lowest_ephemeral = 32768;
    // Reads the first number of the range; if the file cannot be read, 32768 stays.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowest_ephemeral;
    constexpr unsigned kFirst = 10000;
    // With at most 1000 candidates between 10000 and the ephemeral range, fall back to an
    // ephemeral port, which is freed again when the temporary is destroyed.
    if (lowest_ephemeral <= kFirst + 1000) return BoundLoopbackPort().port();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(kFirst, lowest_ephemeral - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0) ::close(fd);
        if (bound) return port;
    }
    throw std::runtime_error("cannot find a free loopback port");
}

}  // namespace vantaro::control_unit::testing
