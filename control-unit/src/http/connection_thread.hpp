#pragma once

#include <pthread.h>

#include <functional>

namespace vantaro::control_unit {

// A joinable thread with a small stack, joined on destruction. SIGPIPE is blocked in it, and
// whatever escapes its body ends only the body: a broken connection must never end the service.
class ConnectionThread {
public:
    explicit ConnectionThread(std::function<void()> body);
    ~ConnectionThread();
    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

private:
    static void* run(void* argument);

    pthread_t thread_{};
};

}  // namespace vantaro::control_unit
