/*
 * Simulates I2C chips in memory behind the I2C access interface: open hands out descriptors from
 * 3, select_slave binds one to an address, and byte reads and writes go to that chip's eight
 * registers under one mutex, logging each call and failing as scripted. Writes to registers 2 and
 * 3 move stepper motors whose pins show their next or previous pattern; reads of registers 0 and 1
 * merge stored bits with end stops that follow motor positions. An InFlight guard wraps each
 * transfer to count overlaps.
 */
#include "support/sim_i2c_bus.hpp"

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace vantaro::control_unit::testing {

// Counts the transfers in progress; the pause sits outside the bus state lock so that
// transfers from unserialised callers overlap.
class SimI2CBus::InFlight {
public:
    // Raises the live count and lifts the recorded maximum to it; a failed compare-exchange
    // reloads max, and the loop ends once the maximum is already at least this count.
    explicit InFlight(SimI2CBus& bus) : bus_(bus) {
        const int now = ++bus_.in_flight_;
        int max = bus_.max_in_flight_;
        while (now > max && !bus_.max_in_flight_.compare_exchange_weak(max, now)) {
        }
        std::chrono::microseconds time;
        {
            std::lock_guard lock(bus_.mutex_);
            time = bus_.transfer_time_;
        }
        // The sleep runs before the caller takes mutex_ and with no lock held, so callers on
        // different threads can be inside transfers at once and the recorded maximum shows it.
        if (time.count() > 0) {
            std::this_thread::sleep_for(time);
        }
    }
    ~InFlight() { --bus_.in_flight_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    SimI2CBus& bus_;
};

void SimI2CBus::add_chip(int address) {
    std::lock_guard lock(mutex_);
    // Assigning a fresh Chip also drops any motors, end stops and failures an earlier add_chip
    // left on that address.
    chips_[address] = Chip{};
}

void SimI2CBus::set_register(int address, std::uint8_t reg, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    chips_.at(address).regs.at(reg) = value;
}

std::uint8_t SimI2CBus::register_value(int address, std::uint8_t reg) const {
    std::lock_guard lock(mutex_);
    const Chip& chip = chips_.at(address);
    // Input registers are computed with end stops applied, as a read would see them.
    return reg < 2 ? input_value(chip, reg) : chip.regs.at(reg);
}

void SimI2CBus::fail(int address, std::uint8_t reg, Op op, int after, int count) {
    std::lock_guard lock(mutex_);
    chips_.at(address).failures.push_back({reg, op, after, count});
}

void SimI2CBus::refuse_slave(int address) {
    std::lock_guard lock(mutex_);
    chips_.at(address).refuse_slave = true;
}

void SimI2CBus::fail_close() {
    std::lock_guard lock(mutex_);
    fail_close_ = true;
}

void SimI2CBus::set_transfer_time(std::chrono::microseconds time) {
    std::lock_guard lock(mutex_);
    transfer_time_ = time;
}

std::size_t SimI2CBus::add_motor(int address, const std::vector<int>& pins, const std::vector<std::string>& sequence,
                                 int position) {
    Motor motor{pins, {}, position, {}};
    for (const auto& pattern : sequence) {
        if (pattern.size() != pins.size()) {
            throw std::invalid_argument("pattern length differs from the pin count");
        }
        std::uint16_t mask = 0;
        for (std::size_t i = 0; i < pins.size(); ++i) {
            // The last character belongs to the first pin.
            if (pattern[pattern.size() - 1 - i] == '1') {
                // Example: pins {0,1,2,3} with "0011" give mask 0x0003, setting pins 0 and 1.
                mask = static_cast<std::uint16_t>(mask | (1U << pins[i]));
            }
        }
        motor.patterns.push_back(mask);
    }
    std::lock_guard lock(mutex_);
    auto& motors = chips_.at(address).motors;
    motors.push_back(std::move(motor));
    return motors.size() - 1;
}

int SimI2CBus::motor_position(int address, std::size_t motor) const {
    std::lock_guard lock(mutex_);
    return chips_.at(address).motors.at(motor).position;
}

std::vector<std::chrono::steady_clock::time_point> SimI2CBus::motor_step_times(int address, std::size_t motor) const {
    std::lock_guard lock(mutex_);
    return chips_.at(address).motors.at(motor).step_times;
}

void SimI2CBus::add_end_stop(int address, int pin, std::size_t motor, int trip_at, bool ok_level) {
    std::lock_guard lock(mutex_);
    chips_.at(address).end_stops.push_back({pin, motor, trip_at, ok_level});
}

std::vector<std::string> SimI2CBus::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void SimI2CBus::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

int SimI2CBus::open_descriptors() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(descriptors_.size());
}

int SimI2CBus::open(const std::string& path, int /*flags*/) {
    std::lock_guard lock(mutex_);
    if (path != device) {
        add_log("open !");
        return -1;
    }
    add_log("open");
    descriptors_[next_fd_] = -1;
    return next_fd_++;
}

int SimI2CBus::select_slave(int fd, int address) {
    std::lock_guard lock(mutex_);
    const auto chip = chips_.find(address);
    // An address with no chip is still accepted here; transfers on that descriptor then fail
    // because chip_for finds no chip.
    if (!descriptors_.contains(fd) || (chip != chips_.end() && chip->second.refuse_slave)) {
        add_log(fmt::format("{:#04x} slave !", address));
        return -1;
    }
    add_log(fmt::format("{:#04x} slave", address));
    descriptors_[fd] = address;
    return 0;
}

SimI2CBus::Chip* SimI2CBus::chip_for(int fd, int& address) {
    const auto descriptor = descriptors_.find(fd);
    // An unknown or unbound descriptor yields address -1, which matches no chip, so the result is
    // null and the failure log entry names address -1.
    address = descriptor == descriptors_.end() ? -1 : descriptor->second;
    const auto chip = chips_.find(address);
    return chip == chips_.end() ? nullptr : &chip->second;
}

bool SimI2CBus::should_fail(Chip& chip, std::uint8_t reg, Op op) {
    for (auto& failure : chip.failures) {
        if (failure.reg != reg || failure.op != op) {
            continue;
        }
        // Each matching entry counts on its own: one still skipping absorbs this transfer and the
        // loop moves on. Example: after 2, count 1 passes two transfers, fails the third, then
        // passes the rest; count -1 never stops failing.
        if (failure.after > 0) {
            --failure.after;
            continue;
        }
        if (failure.count != 0) {
            if (failure.count > 0) --failure.count;
            return true;
        }
    }
    return false;
}

std::uint8_t SimI2CBus::input_value(const Chip& chip, int port) const {
    std::uint8_t value = chip.regs[static_cast<std::size_t>(port)];
    for (const auto& stop : chip.end_stops) {
        // Pins 0-7 belong to port 0 and pins 8-15 to port 1; pin 10 sets bit 2 of register 1.
        if ((stop.pin > 7 ? 1 : 0) != port) {
            continue;
        }
        const bool tripped = chip.motors.at(stop.motor).position <= stop.trip_at;
        const bool level = tripped ? !stop.ok_level : stop.ok_level;
        const auto bit = static_cast<std::uint8_t>(1U << (stop.pin & 7));
        value = static_cast<std::uint8_t>(level ? (value | bit) : (value & ~bit));
    }
    return value;
}

void SimI2CBus::follow_motors(Chip& chip) {
    // Register 2 drives pins 0-7 and register 3 pins 8-15, as one 16-bit output word.
    const auto outputs = static_cast<std::uint16_t>(chip.regs[2] | (chip.regs[3] << 8));
    for (auto& motor : chip.motors) {
        std::uint16_t mask = 0;
        for (int pin : motor.pins) mask = static_cast<std::uint16_t>(mask | (1U << pin));
        const auto n = static_cast<int>(motor.patterns.size());
        // Wraps negative positions as well: with 4 patterns, position -1 maps to index 3.
        const auto pattern_at = [&](int position) { return motor.patterns[static_cast<std::size_t>(((position % n) + n) % n)]; };
        const auto driven = static_cast<std::uint16_t>(outputs & mask);
        // Only this motor's pins count; a forward match is tested first, and any other output
        // leaves the position and step times unchanged.
        if (driven == pattern_at(motor.position + 1)) {
            ++motor.position;
        } else if (driven == pattern_at(motor.position - 1)) {
            --motor.position;
        } else {
            continue;
        }
        motor.step_times.push_back(std::chrono::steady_clock::now());
    }
}

std::int32_t SimI2CBus::read_byte_data(int fd, std::uint8_t reg) {
    InFlight in_flight(*this);
    std::lock_guard lock(mutex_);
    int address = -1;
    Chip* chip = chip_for(fd, address);
    // Registers above 7 do not exist; the log still records the attempt with its address.
    if (chip == nullptr || reg > 7 || should_fail(*chip, reg, Op::READ)) {
        add_log(fmt::format("{:#04x} r{} !", address, reg));
        return -1;
    }
    add_log(fmt::format("{:#04x} r{}", address, reg));
    return reg < 2 ? input_value(*chip, reg) : chip->regs[reg];
}

std::int32_t SimI2CBus::write_byte_data(int fd, std::uint8_t reg, std::uint8_t value) {
    InFlight in_flight(*this);
    std::lock_guard lock(mutex_);
    int address = -1;
    Chip* chip = chip_for(fd, address);
    // Registers 0 and 1 are inputs and cannot be written.
    if (chip == nullptr || reg < 2 || reg > 7 || should_fail(*chip, reg, Op::WRITE)) {
        add_log(fmt::format("{:#04x} w{}={:02x} !", address, reg, value));
        return -1;
    }
    add_log(fmt::format("{:#04x} w{}={:02x}", address, reg, value));
    chip->regs[reg] = value;
    // Only the output registers move motors; the value is stored first so that follow_motors sees
    // it.
    if (reg == 2 || reg == 3) {
        follow_motors(*chip);
    }
    return 0;
}

int SimI2CBus::close(int fd) {
    std::lock_guard lock(mutex_);
    const auto descriptor = descriptors_.find(fd);
    if (descriptor == descriptors_.end()) {
        add_log("close !");
        return -1;
    }
    const int address = descriptor->second;
    // Like the kernel, a failing close still releases the descriptor.
    descriptors_.erase(descriptor);
    if (fail_close_) {
        add_log(fmt::format("{:#04x} close !", address));
        return -1;
    }
    add_log(fmt::format("{:#04x} close", address));
    return 0;
}

}  // namespace vantaro::control_unit::testing
