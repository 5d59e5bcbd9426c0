#pragma once

#include <poll.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/connection_handler.hpp"
#include "http/connection_provider.hpp"
#include "core/logger.hpp"

namespace vantaro::control_unit {

// Accepts connections of the provider and hands them to the handler. When accepting fails for
// lack of descriptors, an idle connection is closed to make room; failing still, it pauses (up to
// a second between attempts) and logs the condition once per streak of failures.
class HttpServer {
public:
    // Waits for the listening socket; ::poll but in tests that make it fail.
    using PollFunction = int (*)(pollfd*, nfds_t, int);

    HttpServer(std::shared_ptr<ConnectionProvider> provider, std::shared_ptr<ConnectionHandler> handler,
               PollFunction poll = ::poll);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Accepts on the calling thread until stop(); then stops the handler. Throws, after stopping
    // the handler, when serving cannot go on (waiting for connections or their events failed).
    void run();
    // From any thread; also before run(), which then returns at once.
    void stop();

private:
    std::shared_ptr<ConnectionProvider> provider_;
    std::shared_ptr<ConnectionHandler> handler_;
    PollFunction poll_;
    int stop_fd_;  // an eventfd that wakes the accept loop
    std::mutex failure_mutex_;
    std::optional<std::string> failure_;  // why serving has to end; guarded by failure_mutex_
    Logger logger_{"HttpServer"};
};

}  // namespace vantaro::control_unit
