/*
 * Tests Worker, which runs a body on its own thread with a Clock and a StopLatch. An exception
 * escaping the body is logged as critical under the worker's name and requests a stop with status
 * 1. A body that simply returns leaves the latch alone. pause returns false once the owner or the
 * latch stops. ManualClock lets the tests record or await sleeps without real waiting.
 */
#include "core/worker.hpp"

#include <atomic>
#include <future>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_records.hpp"
#include "support/manual_clock.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;

TEST(Worker, EscapingErrorIsLoggedAndStopsTheServiceWithStatusOne) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::string message;
    };
    // A thrown value that is not a std::exception has no message, so the record says "unknown
    // error".
    const Case cases[] = {
        {"std::exception", [] { throw std::runtime_error("pin 7 broke"); }, "pin 7 broke"},
        {"anything else", [] { throw 42; }, "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        ManualClock clock;
        StopLatch latch;
        {
            Worker worker("Refresher", clock, latch, [&](Worker&) { c.fail(); });
            // Status 1 comes from the worker's error handling; 10s only bounds the wait in case it
            // never comes.
            EXPECT_EQ(latch.wait_for(10s), 1);
        }
        const auto records = testing::log_records(capture);
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].level, spdlog::level::critical);
        EXPECT_EQ(records[0].module, "Refresher");
        EXPECT_EQ(records[0].message, c.message);
    }
}

TEST(Worker, BodyThatEndsLeavesTheLatchAlone) {
    // In AUTO mode the clock lets the one-second pauses end without real waiting, and sleeps()
    // then lists each of them.
    ManualClock clock(ManualClock::Mode::AUTO);
    StopLatch latch;
    std::promise<int> passes;
    {
        Worker worker("Loop", clock, latch, [&](Worker& self) {
            int pass = 0;
            while (pass < 3 && self.pause(1s)) ++pass;
            passes.set_value(pass);
        });
        EXPECT_EQ(passes.get_future().get(), 3);
    }
    EXPECT_FALSE(latch.requested());
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{1s, 1s, 1s}));
}

// A pause of an hour ends at once on the owner's stop (destruction) and on the service's stop.
TEST(Worker, PauseEndsOnStop) {
    for (const bool by_latch : {false, true}) {
        SCOPED_TRACE(by_latch ? "latch" : "owner");
        ManualClock clock;
        StopLatch latch;
        std::atomic<int> result{-1};
        {
            Worker worker("Loop", clock, latch, [&](Worker& self) { result = self.pause(1h) ? 1 : 0; });
            // Waits until the body is inside its pause, so the stop below interrupts a running
            // pause rather than preventing it.
            ASSERT_TRUE(clock.wait_for_sleepers(1));
            if (by_latch) {
                latch.request(0);
                // In the latch case the test joins explicitly; in the owner case the stop comes
                // from the destructor at the end of the block.
                worker.join();
                EXPECT_TRUE(worker.stop_requested());
            }
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(latch.status(), by_latch ? std::optional<int>(0) : std::nullopt);
    }
}

TEST(Worker, StartedAfterTheServiceStopDoesNotPause) {
    ManualClock clock;
    StopLatch latch;
    // The stop is requested before construction, so the first pause returns false at once.
    latch.request(0);
    std::atomic<bool> paused{true};
    Worker worker("Late", clock, latch, [&](Worker& self) { paused = self.pause(1h); });
    worker.join();
    EXPECT_FALSE(paused);
}

}  // namespace
}  // namespace vantaro::control_unit
