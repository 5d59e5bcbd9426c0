#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "support/log_capture.hpp"

namespace vantaro::control_unit::testing {

// A poll that fails as when the kernel is out of memory, for a server that must then stop the service.
inline int failing_poll(pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
}

// The line that such a failure logs, at critical level.
inline bool logged_poll_failure(const std::vector<CapturedLine>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const CapturedLine& line) {
        return line.level == spdlog::level::critical &&
               line.text.find("Waiting for connections failed: Cannot allocate memory") != std::string::npos;
    });
}

}  // namespace vantaro::control_unit::testing
