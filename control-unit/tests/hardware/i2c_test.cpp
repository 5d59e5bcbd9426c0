/*
 * Tests the I2C device wrapper against a simulated bus that several devices share through one
 * pointer. The bus records each call as text, counts open descriptors, and can refuse a slave
 * address or fail chosen transfers or a close. Each test gets chips at 0x20 and 0x21 and a capture
 * of the JSON log. The tests check what a failed call leaves behind: the descriptor count, the
 * log, and whether later calls still reach the bus.
 */
#include "hardware/i2c.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sim_i2c_bus.hpp"

namespace vantaro::control_unit {
namespace {

using testing::LogCapture;
using testing::SimI2CBus;
using Strings = std::vector<std::string>;

class I2CTest : public ::testing::Test {
protected:
    I2CTest() {
        bus->add_chip(0x20);
        bus->add_chip(0x21);
    }
    std::shared_ptr<SimI2CBus> bus = std::make_shared<SimI2CBus>();
    LogCapture capture;
};

TEST_F(I2CTest, OpenSelectsTheSlaveAndReopeningReleasesTheFirstDescriptor) {
    I2C device(SimI2CBus::device, 0x20, bus);
    ASSERT_TRUE(device.open());
    // Reopening an open device first closes the old descriptor, as the recorded log shows, so the
    // count stays at one.
    ASSERT_TRUE(device.open());
    EXPECT_EQ(bus->open_descriptors(), 1);
    EXPECT_TRUE(device.write_byte_data(2, 0x5a));
    EXPECT_EQ(device.read_byte_data(2), 0x5a);
    // Log entries read "address wREG=HEX" for a register write and "address rREG" for a read.
    EXPECT_EQ(bus->log(), (Strings{"open", "0x20 slave", "0x20 close", "open", "0x20 slave", "0x20 w2=5a", "0x20 r2"}));
    const auto lines = capture.texts();
    ASSERT_EQ(lines.size(), 2U);
    // The address is logged in decimal: 0x20 is 32.
    EXPECT_NE(lines[0].find(R"("message":"Opening I2C device `/dev/i2c-sim` with address `32`")"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("module":"I2C")"), std::string::npos);

    EXPECT_TRUE(device.close());
    // With nothing open, close reports false.
    EXPECT_FALSE(device.close());
    EXPECT_EQ(bus->open_descriptors(), 0);
}

TEST_F(I2CTest, FailedOpensLeaveNoDescriptorAndNoTransfers) {
    struct Case {
        std::string device;
        std::string error;
    };
    // For 0x21 the file opens but selecting the slave fails, so the second case fails one step
    // later than the first.
    bus->refuse_slave(0x21);
    for (const auto& c : {Case{"/dev/i2c-none", "Cannot open device `/dev/i2c-none`"},
                          Case{SimI2CBus::device, "Cannot access i2c slave address `33`"}}) {
        SCOPED_TRACE(c.device);
        LogCapture lines;
        bus->clear_log();
        I2C device(c.device, 0x21, bus);
        // Three attempts must each log their own error, so a failed open is tried again and not
        // remembered.
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(device.open());
        }
        EXPECT_EQ(bus->open_descriptors(), 0);
        const auto errors = lines.lines();
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [&](const auto& line) { return line.text.find(c.error) != std::string::npos; }),
                  3);
        // After a failed open, reads return -1, writes and close return false, and none of them
        // adds a bus call.
        const auto calls = bus->log().size();
        EXPECT_EQ(device.read_byte_data(2), -1);
        EXPECT_FALSE(device.write_byte_data(2, 0));
        EXPECT_FALSE(device.close());
        EXPECT_EQ(bus->log().size(), calls);
    }
}

TEST_F(I2CTest, BusErrorsAreReportedAndTheDeviceStaysOpen) {
    // The first read and the first write of register 6 fail once each. The repeated calls then
    // succeed, and the device is never reopened.
    bus->fail(0x20, 6, SimI2CBus::Op::READ, 0, 1);
    bus->fail(0x20, 6, SimI2CBus::Op::WRITE, 0, 1);
    I2C device(SimI2CBus::device, 0x20, bus);
    ASSERT_TRUE(device.open());
    EXPECT_LT(device.read_byte_data(6), 0);
    EXPECT_FALSE(device.write_byte_data(6, 1));
    EXPECT_EQ(device.read_byte_data(6), 0xff);
    EXPECT_TRUE(device.write_byte_data(6, 1));
}

TEST_F(I2CTest, FailedSystemCloseStillForgetsTheDescriptor) {
    I2C device(SimI2CBus::device, 0x20, bus);
    ASSERT_TRUE(device.open());
    // Only the system close fails. The device must still drop its descriptor number.
    bus->fail_close();
    EXPECT_FALSE(device.close());
    bus->clear_log();
    // The old number may already name another thread's file: it must never be closed again.
    EXPECT_FALSE(device.close());
    EXPECT_EQ(device.read_byte_data(2), -1);
    ASSERT_TRUE(device.open());
    // After the cleared log, only the reopen appears: the second close and the read never reached
    // the bus.
    EXPECT_EQ(bus->log(), (Strings{"open", "0x20 slave"}));
}

TEST_F(I2CTest, NeverOpenedDeviceMakesNoCallWhenDestroyed) {
    { I2C device(SimI2CBus::device, 0x20, bus); }
    // A device that never opened leaves no close call when it is destroyed.
    EXPECT_TRUE(bus->log().empty());
}

TEST_F(I2CTest, TransfersOfDifferentDevicesNeverOverlap) {
    // Stretching each transfer to 50 µs widens the window in which transfers from two threads
    // could overlap.
    bus->set_transfer_time(std::chrono::microseconds(50));
    I2C first(SimI2CBus::device, 0x20, bus);
    I2C second(SimI2CBus::device, 0x21, bus);
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());
    auto writer = [](I2C& device) {
        for (int i = 0; i < 100; ++i) device.write_byte_data(2, static_cast<std::uint8_t>(i));
    };
    std::thread a(writer, std::ref(first));
    std::thread b(writer, std::ref(second));
    a.join();
    b.join();
    // The two devices use different addresses but the same bus, and the bus never sees two
    // transfers at once.
    EXPECT_EQ(bus->max_concurrent_transfers(), 1);
}

}  // namespace
}  // namespace vantaro::control_unit
