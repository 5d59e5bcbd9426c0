/*
 * Tests the PCA9555 16-pin I/O expander driver over SimI2CBus, a simulated bus that records each
 * register transfer as a string such as "0x20 r2" or "0x20 w3=42". A "!" marks a transfer the bus
 * was told to fail. Pins 0 to 7 live in port 0 and pins 8 to 15 in port 1; the input, output and
 * config registers are 0/1, 2/3 and 6/7. Batch setters read both ports of a register pair, apply
 * every change, and write back only the ports they touched. A failed read stops all writes.
 */
#include "hardware/pca9555.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sim_i2c_bus.hpp"

namespace vantaro::control_unit {
namespace {

using testing::SimI2CBus;
using Op = SimI2CBus::Op;
using Strings = std::vector<std::string>;

// One parameterised case. prepare scripts the bus before opening, run acts on the opened chip and
// returns the value checked against result, and transfers lists the bus log expected from run.
struct BatchCase {
    std::string name;
    std::function<void(SimI2CBus&)> prepare;
    std::function<bool(PCA9555&)> run;
    bool result;
    Strings transfers;  // after opening
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class PCA9555Batch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(PCA9555Batch, ReadsModifiesAndWritesOnlyTouchedPorts) {
    testing::LogCapture capture;
    const auto& c = GetParam();
    auto bus = std::make_shared<SimI2CBus>();
    // Starting registers: output port 0 is 0x81, output port 1 is 0x40, config port 0 is 0x0f and
    // config port 1 is 0xf0. The cases below derive their written bytes from these values.
    bus->add_chip(0x20);
    bus->set_register(0x20, 2, 0x81);
    bus->set_register(0x20, 3, 0x40);
    bus->set_register(0x20, 6, 0x0f);
    bus->set_register(0x20, 7, 0xf0);
    if (c.prepare) c.prepare(*bus);
    PCA9555 pca(SimI2CBus::device, 0x20, bus);
    ASSERT_TRUE(pca.open());
    // Clears what open() transferred, so each case lists only its own transfers.
    bus->clear_log();
    EXPECT_EQ(c.run(pca), c.result);
    EXPECT_EQ(bus->log(), c.transfers);
}

using Levels = std::vector<std::pair<int, bool>>;
using Directions = std::vector<std::pair<int, int>>;

INSTANTIATE_TEST_SUITE_P(
    Cases, PCA9555Batch,
    ::testing::Values(
        BatchCase{"PinNineHighTouchesPortOneOnly", nullptr,
                  [](PCA9555& p) { return p.set_pins(Levels{{9, true}}); }, true,
                  {"0x20 r2", "0x20 r3", "0x20 w3=42"}},
        BatchCase{"LastElementWins", nullptr,
                  [](PCA9555& p) { return p.set_pins(Levels{{3, true}, {3, false}, {0, false}}); }, true,
                  {"0x20 r2", "0x20 r3", "0x20 w2=80"}},
        BatchCase{"BothPortsPortZeroFirst", nullptr,
                  [](PCA9555& p) { return p.set_pins(Levels{{15, true}, {7, false}}); }, true,
                  {"0x20 r2", "0x20 r3", "0x20 w2=01", "0x20 w3=c0"}},
        BatchCase{"EmptyDirectionListWritesNothing", nullptr,
                  [](PCA9555& p) { return p.set_pin_directions({}); }, true, {"0x20 r6", "0x20 r7"}},
        BatchCase{"OutputClearsInputSetsConfigBits", nullptr,
                  [](PCA9555& p) { return p.set_pin_directions(Directions{{0, 1}, {6, 0}, {8, 0}, {12, 2}}); },
                  true, {"0x20 r6", "0x20 r7", "0x20 w6=4e", "0x20 w7=e1"}},
        BatchCase{"FailedWriteOfPortZeroStillWritesPortOne",
                  [](SimI2CBus& b) { b.fail(0x20, 2, Op::WRITE); },
                  [](PCA9555& p) { return p.set_pins(Levels{{1, true}, {9, true}}); }, false,
                  {"0x20 r2", "0x20 r3", "0x20 w2=83 !", "0x20 w3=42"}},
        // A failed read returns -1: written back it would drive or reconfigure every pin.
        BatchCase{"FailedOutputReadWritesNothing",
                  [](SimI2CBus& b) { b.fail(0x20, 3, Op::READ); },
                  [](PCA9555& p) { return p.set_pins(Levels{{1, true}}); }, false,
                  {"0x20 r2", "0x20 r3 !"}},
        BatchCase{"FailedConfigReadWritesNothing",
                  [](SimI2CBus& b) { b.fail(0x20, 6, Op::READ); },
                  [](PCA9555& p) { return p.set_pin_directions(Directions{{9, 1}}); }, false,
                  {"0x20 r6 !", "0x20 r7"}},
        BatchCase{"GetPinOfPortOne", [](SimI2CBus& b) { b.set_register(0x20, 1, 0x10); },
                  [](PCA9555& p) { return p.get_pin(12) == 1 && p.get_pin(11) == 0; }, true,
                  {"0x20 r1", "0x20 r1"}},
        BatchCase{"GetPinPassesAFailedReadThrough", [](SimI2CBus& b) { b.fail(0x20, 0, Op::READ); },
                  [](PCA9555& p) { return p.get_pin(3) < 0; }, true, {"0x20 r0 !"}},
        BatchCase{"RegisterMap", nullptr,
                  [](PCA9555& p) {
                      // Maps each accessor to its register. Writes go to registers 2, 3, 6 and 7,
                      // and reads return the same bytes; inputs come from registers 0 and 1, which
                      // hold 0 on the simulated chip.
                      return p.write_output_0(1) && p.write_output_1(2) && p.write_config_0(3) &&
                             p.write_config_1(4) && p.read_output_0() == 1 && p.read_output_1() == 2 &&
                             p.read_config_0() == 3 && p.read_config_1() == 4 && p.read_input_0() == 0 &&
                             p.read_input_1() == 0;
                  },
                  true,
                  {"0x20 w2=01", "0x20 w3=02", "0x20 w6=03", "0x20 w7=04", "0x20 r2", "0x20 r3", "0x20 r6",
                   "0x20 r7", "0x20 r0", "0x20 r1"}}),
    [](const auto& info) { return info.param.name; });

// Without open(), every call fails: writes and batches return false, reads return a negative
// value, and nothing reaches the bus.
TEST(PCA9555, EveryOperationOnAClosedDeviceFailsWithoutTransfer) {
    auto bus = std::make_shared<SimI2CBus>();
    bus->add_chip(0x20);
    PCA9555 pca(SimI2CBus::device, 0x20, bus);
    EXPECT_FALSE(pca.set_pins(Levels{{1, true}}));
    EXPECT_FALSE(pca.set_pin_directions(Directions{{1, 1}}));
    EXPECT_LT(pca.get_pin(12), 0);
    EXPECT_FALSE(pca.write_output_0(0));
    EXPECT_FALSE(pca.write_config_1(0));
    EXPECT_LT(pca.read_input_0(), 0);
    EXPECT_LT(pca.read_config_0(), 0);
    EXPECT_TRUE(bus->log().empty());
}

}  // namespace
}  // namespace vantaro::control_unit
