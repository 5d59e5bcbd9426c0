#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/gpio.hpp"
#include "support/fake_pigpiod.hpp"

namespace vantaro::control_unit::testing {

// The real GPIO object connected to a fresh fake daemon; the connection's own commands are
// already cleared from the record.
class GpioDaemonTest : public ::testing::Test {
protected:
    GpioDaemonTest() { fake.clear_calls(); }

    // Commands received since the last clear, in order.
    std::vector<std::uint32_t> commands() const {
        std::vector<std::uint32_t> result;
        for (const auto& call : fake.calls()) result.push_back(call.cmd);
        return result;
    }

    // Whether another thread can take the GPIO lock now. A thread that cannot is left waiting
    // rather than hanging the test.
    bool gpio_lock_is_free() {
        auto taken = std::make_shared<std::promise<void>>();
        auto future = taken->get_future();
        std::thread taker([gpio = gpio, taken] {
            gpio->lock();
            taken->set_value();
        });
        const bool free = future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
        free ? taker.join() : taker.detach();
        return free;
    }

    FakePigpiod fake;
    std::shared_ptr<gpio::GPIO> gpio = std::make_shared<gpio::GPIO>(fake.address(), fake.port());
};

// The client library's texts for the codes the tests use.
inline std::string pigpio_text(int code) {
    static const std::map<int, std::string> texts = {
        {-2, "GPIO not 0-31"},
        {-3, "GPIO not 0-53"},
        {-5, "level not 0-1"},
        {-25, "unknown handle"},
        {-41, "no permission to update GPIO"},
        {-73, "can't open SPI device"},
        {-84, "bad SPI count"},
        {-89, "spi xfer/read/write failed"},
        {-92, "GPIO is not in use for PWM"},
        {-2000, "failed to send to pigpiod"},
        {-2001, "failed to receive from pigpiod"},
    };
    return texts.at(code);
}

// "{what}: {code} ('{text}')", the form of every pigpio failure message.
inline std::string failure_text(const std::string& what, int code) {
    return what + ": " + std::to_string(code) + " ('" + pigpio_text(code) + "')";
}

}  // namespace vantaro::control_unit::testing
