#pragma once

#include <cstdint>

namespace vantaro::control_unit::testing {

// A socket bound to 127.0.0.1 on an ephemeral port and not listening: connections to it are
// refused while it lives, and the port is free again once it is gone.
class BoundLoopbackPort {
public:
    BoundLoopbackPort();
    ~BoundLoopbackPort();
    BoundLoopbackPort(const BoundLoopbackPort&) = delete;
    BoundLoopbackPort& operator=(const BoundLoopbackPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on right now, below the kernel's range of ephemeral ports, so that
// no connection a concurrent test opens takes it as its own before the caller binds it.
std::uint16_t free_loopback_port();

}  // namespace vantaro::control_unit::testing
