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

// A loopback port that nothing listens on right now.
inline std::uint16_t free_loopback_port() { return BoundLoopbackPort().port(); }

}  // namespace vantaro::control_unit::testing
