#include "connection_thread.hpp"

#include <signal.h>

#include <cstddef>
#include <memory>
#include <system_error>

namespace vantaro::control_unit {

namespace {

// Enough for parsing, routing, the JSON mapping and a TLS handshake; a thousand connections must
// not reserve a thousand default (8 MiB) stacks. AddressSanitizer's red zones need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kThreadStackSize = 1024 * 1024;
#else
constexpr std::size_t kThreadStackSize = 256 * 1024;
#endif

}  // namespace

ConnectionThread::ConnectionThread(std::function<void()> body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadStackSize);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const int error = pthread_create(&thread_, &attributes, &ConnectionThread::run, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot start a connection thread");
    owned.release();
}

ConnectionThread::~ConnectionThread() { pthread_join(thread_, nullptr); }

void* ConnectionThread::run(void* argument) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    // OpenSSL writes with write(), so a client that goes away mid-reply would raise SIGPIPE,
    // whose default action ends the process; blocked, the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    try {
        (*body)();
    } catch (...) {
        // A broken connection must never end the service.
    }
    return nullptr;
}

}  // namespace vantaro::control_unit
