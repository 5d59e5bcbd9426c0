/*
 * Tests PowerHolder, which keeps a power line driven through the GPIO daemon. The line must start
 * as an input; hold() makes it an output and writes the held level, and release() makes it an
 * input again. PowerHoldGuard shares ownership of a holder: it holds on construction and releases
 * on destruction, and it also holds the GPIO lock, so other threads' pin operations wait until it
 * ends. MockPowerHolder only logs and leaves the mock GPIO's lock alone.
 */
#include "hardware/power_holder.hpp"

#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/misc.hpp"
#include "hardware/mock_gpio.hpp"
#include "hardware/mock_power_holder.hpp"
#include "support/gpio_daemon.hpp"
#include "support/log_records.hpp"

namespace vantaro::control_unit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using gpio::PinState;
using testing::failure_text;
using testing::GpioDaemonTest;
using testing::LogCapture;

// Header pin 7 is GPIO 4.
constexpr uint8_t kPin = 7;
constexpr unsigned kGpio = 4;

class PowerHolderTest : public GpioDaemonTest {
protected:
    // Clears the constructor's mode query, so tests compare only the commands of the operations
    // they call.
    std::shared_ptr<gpio::PowerHolder> make_holder(bool active_low = false) {
        auto holder = std::make_shared<gpio::PowerHolder>(gpio, kPin, active_low, PinState::HIGH);
        fake.clear_calls();
        return holder;
    }
};

TEST_F(PowerHolderTest, RequiresTheLineToBeAnInput) {
    const auto refused = ThrowsMessage<ensure_error>(
        HasSubstr(": `gpio_->pin_mode(pin) == PI_INPUT` (Pin 7 is expected to be in input mode.)"));
    fake.set_mode(kGpio, 1);
    EXPECT_THAT([&] { gpio::PowerHolder(gpio, kPin, false, PinState::HIGH); }, refused);
    fake.set_mode(kGpio, 0);
    // A failed mode query answers -3, which is not input mode either, so construction is refused
    // with the same message.
    fake.script(testing::kModeg, -3);
    EXPECT_THAT([&] { gpio::PowerHolder(gpio, kPin, false, PinState::HIGH); }, refused);
    fake.clear_script(testing::kModeg);

    fake.clear_calls();
    gpio::PowerHolder holder(gpio, kPin, false, PinState::HIGH);
    // Construction only queries the mode; the line's level and mode are left for hold().
    EXPECT_THAT(commands(), ElementsAre(testing::kModeg));  // sets and writes nothing
}

TEST_F(PowerHolderTest, HoldDrivesTheLineAndReleaseMakesItAnInput) {
    struct Case { bool active_low; int level; };
    for (const Case c : {Case{false, 1}, Case{true, 0}}) {
        SCOPED_TRACE(c.active_low);
        // Starting the line at the opposite level makes hold's write observable: 1 for
        // active-high, 0 for active-low.
        fake.set_level(kGpio, 1 - c.level);
        auto holder = make_holder(c.active_low);
        holder->hold();
        EXPECT_THAT(commands(), ElementsAre(testing::kModes, testing::kWrite));
        EXPECT_EQ(fake.mode(kGpio), 1);
        EXPECT_EQ(fake.level(kGpio), c.level);
        fake.clear_calls();
        holder->release();
        EXPECT_THAT(commands(), ElementsAre(testing::kModes));
        EXPECT_EQ(fake.mode(kGpio), 0);
        // Release changes only the mode, and the held level stays on the line.
        EXPECT_EQ(fake.level(kGpio), c.level);
    }
}

TEST_F(PowerHolderTest, Failures) {
    auto holder = make_holder();

    // Setting the mode fails, so hold stops before writing, and release fails the same way.
    fake.script(testing::kModes, -41);
    EXPECT_THAT([&] { holder->hold(); },
                ThrowsMessage<gpio::GPIOError>(failure_text("Cannot set output mode for pin=7", -41)));
    EXPECT_THAT(commands(), ElementsAre(testing::kModes));
    EXPECT_THAT([&] { holder->release(); },
                ThrowsMessage<gpio::GPIOError>(failure_text("Cannot set input mode for pin=7", -41)));
    fake.clear_script(testing::kModes);

    // A failed level write must not pass silently, and leaves the line an input again.
    fake.clear_calls();
    fake.script(testing::kWrite, -2001);
    EXPECT_THAT([&] { holder->hold(); },
                ThrowsMessage<gpio::GPIOError>(failure_text("Error while writing pin 7", -2001)));
    // The third command is the mode switch back to input, sent before the write's error is thrown.
    EXPECT_THAT(commands(), ElementsAre(testing::kModes, testing::kWrite, testing::kModes));
    EXPECT_EQ(fake.mode(kGpio), 0);
}

TEST_F(PowerHolderTest, GuardHoldsPowerAndTheGpioLock) {
    std::shared_ptr<gpio::PowerHolderBase> holder = make_holder();
    gpio::PinWriter roof(gpio, 13, false, PinState::HIGH);
    fake.clear_calls();
    // Declared outside the block so the future's waiting destructor runs only after the guard has
    // released the lock.
    std::future<PinState> other;
    {
        // The guard takes its own copy of the holder pointer, which use_count shows as 2 inside
        // the block and 1 after it.
        gpio::PowerHoldGuard guard{std::shared_ptr(holder)};
        EXPECT_EQ(fake.mode(kGpio), 1);
        roof.set_low();  // the owner's own writes go through
        EXPECT_EQ(fake.level(27), 0);
        // Another thread's PinReader must wait for the lock, so even its mode command is held
        // back.
        other = std::async(std::launch::async, [&] { return gpio::PinReader(gpio, 15, false).read(); });
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
        EXPECT_EQ(holder.use_count(), 2);
    }
    EXPECT_EQ(other.get(), PinState::LOW);
    EXPECT_EQ(fake.mode(kGpio), 0);
    // The commands are hold's mode and write, the roof write, release's mode switch, and then the
    // other thread's mode and read. This shows the blocked thread ran only after the release.
    EXPECT_THAT(commands(), ElementsAre(testing::kModes, testing::kWrite, testing::kWrite, testing::kModes,
                                        testing::kModes, testing::kRead));
    EXPECT_EQ(holder.use_count(), 1);
}

TEST_F(PowerHolderTest, GuardWhoseHoldFailsLeavesTheLockFree) {
    std::shared_ptr<gpio::PowerHolderBase> holder = make_holder();
    fake.script(testing::kModes, -41);
    // The guard's hold fails at the mode command, so no release is sent, the guard's copy of the
    // holder is dropped, and the lock is not left taken.
    EXPECT_THROW(gpio::PowerHoldGuard{std::shared_ptr(holder)}, gpio::GPIOError);
    EXPECT_THAT(commands(), ElementsAre(testing::kModes));  // no release
    EXPECT_EQ(holder.use_count(), 1);
    EXPECT_TRUE(gpio_lock_is_free());
}

TEST_F(PowerHolderTest, GuardWhoseReleaseFailsLogsAndFreesTheLock) {
    LogCapture capture;
    std::shared_ptr<gpio::PowerHolderBase> holder = make_holder();
    {
        gpio::PowerHoldGuard guard{std::shared_ptr(holder)};
        // Scripted after hold succeeded, so only the release in the guard's destructor fails.
        fake.script(testing::kModes, -41);
    }
    // The destructor does not throw; it logs the failure once at critical level and still frees
    // the lock.
    EXPECT_TRUE(gpio_lock_is_free());
    const auto records = testing::log_records(capture);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, spdlog::level::critical);
    EXPECT_EQ(records[0].module, "PowerHolder");
    EXPECT_EQ(records[0].message,
              "Cannot release power hold: " + failure_text("Cannot set input mode for pin=7", -41));
}

TEST(MockPowerHolder, LogsEachCallAndLocksOnlyItself) {
    LogCapture capture;
    auto gpio = std::make_shared<gpio::MockGPIO>();
    auto holder = std::make_shared<gpio::MockPowerHolder>();
    {
        gpio::PowerHoldGuard guard{std::shared_ptr<gpio::PowerHolderBase>(holder)};
        // The mock holder's guard does not take the mock GPIO's lock, so a read from another
        // thread completes at once with the default 0.
        EXPECT_EQ(std::async(std::launch::async, [&] { return gpio->read_pin(3); }).get(), 0);
    }
    holder->hold();
    // lock_gpio is logged before hold, and the guard's release comes before the extra hold() call.
    EXPECT_THAT(testing::log_messages(capture, "MockPowerHolder"),
                ElementsAre("MockPowerHolder initialized", "MOCK: PowerHolder::lock_gpio()",
                            "MOCK: PowerHolder::hold()", "MOCK: PowerHolder::release()", "MOCK: PowerHolder::hold()"));
}

}  // namespace
}  // namespace vantaro::control_unit
