#include <csignal>
#include <exception>
#include <iostream>

#include <malloc.h>

#include "app/entry.hpp"
#include "app/service_stop.hpp"

int main(int argc, char** argv) {
    // A broken pigpio daemon connection must surface as an error code, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread that serves a request or a TLS handshake would otherwise keep a malloc arena of its
    // own, which a handshake flood grows and never gives back; four keep the memory bounded without
    // making the threads queue for the allocator.
    mallopt(M_ARENA_MAX, 4);
    try {
        // Before any thread starts, so that every thread inherits the mask; the run's signal thread
        // takes SIGTERM and SIGINT and stops the service in order.
        vantaro::control_unit::block_stop_signals();
        return vantaro::control_unit::run_entry(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
