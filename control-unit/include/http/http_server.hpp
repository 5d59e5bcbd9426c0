#pragma once

#include <memory>

#include "http/connection_handler.hpp"
#include "http/connection_provider.hpp"
#include "core/logger.hpp"

namespace vantaro::control_unit {

// Accepts connections of the provider and hands them to the handler. When accepting fails for
// lack of descriptors, an idle connection is closed to make room; failing still, it pauses (up to
// a second between attempts) and logs the condition once per streak of failures.
class HttpServer {
public:
    HttpServer(std::shared_ptr<ConnectionProvider> provider, std::shared_ptr<ConnectionHandler> handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Accepts on the calling thread until stop(); then stops the handler.
    void run();
    // From any thread; also before run(), which then returns at once.
    void stop();

private:
    std::shared_ptr<ConnectionProvider> provider_;
    std::shared_ptr<ConnectionHandler> handler_;
    int stop_fd_;  // an eventfd that wakes the accept loop
    Logger logger_{"HttpServer"};
};

}  // namespace vantaro::control_unit
