#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "support/http_client.hpp"

namespace vantaro::control_unit::testing {

// A client on a slow link: it sends its requests, then takes a little of the replies at a time, on a
// thread of its own, until stopped. Its small receive buffer makes the window offered to the server
// open a little at each take, as the small segments of a real link do, not only once tens of KiB are
// free, as loopback's large ones would.
class SlowReader {
public:
    SlowReader(std::uint16_t port, bool tls, std::string_view requests, std::size_t chunk,
               std::chrono::milliseconds every)
        : client_(port, tls, 2048) {
        sent_ = client_.send(requests);
        thread_ = std::jthread([this, chunk, every](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (client_.take(chunk) == 0) {
                    ended_ = true;
                    return;
                }
                std::this_thread::sleep_for(every);
            }
        });
    }

    // Ends the slow reading; the client then reads on at full speed. False when its requests could not
    // be sent or the server ended the connection meanwhile.
    bool stop() {
        thread_.request_stop();
        thread_.join();
        return sent_ && !ended_;
    }

    HttpTestClient& client() { return client_; }

private:
    HttpTestClient client_;
    bool sent_ = false;
    std::atomic<bool> ended_{false};
    std::jthread thread_;
};

}  // namespace vantaro::control_unit::testing
