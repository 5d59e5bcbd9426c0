#include <csignal>
#include <exception>
#include <iostream>

#include "app/entry.hpp"

int main(int argc, char** argv) {
    // A broken pigpio daemon connection must surface as an error code, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return vantaro::control_unit::run_entry(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
