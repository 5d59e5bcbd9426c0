#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hardware/i2c.hpp"

namespace vantaro::control_unit::testing {

// An I2C bus of simulated PCA9555 chips behind the `I2C` seam. Every call is logged as a
// short text ("open", "0x20 slave", "0x20 r6", "0x20 w2=0f", "0x20 close", "!" appended
// when the call failed). Stepper motors on a chip's pins follow the patterns written to the
// output registers, and end-stop inputs change with a motor's position.
class SimI2CBus : public I2CAccessBase {
public:
    enum class Op { READ, WRITE };
    static constexpr const char* device = "/dev/i2c-sim";

    // A chip with the power-on registers: outputs 0xff, polarity 0, all pins inputs, inputs low.
    void add_chip(int address);
    void set_register(int address, std::uint8_t reg, std::uint8_t value);
    std::uint8_t register_value(int address, std::uint8_t reg) const;
    // After `after` good transfers of this kind on the register, `count` fail (-1: all).
    void fail(int address, std::uint8_t reg, Op op, int after = 0, int count = -1);
    void refuse_slave(int address);
    void fail_close();
    // Time each transfer takes, so that overlapping transfers would show.
    void set_transfer_time(std::chrono::microseconds time);

    // A motor on `pins` driven by `sequence` (same format as the lens configuration).
    // Returns its number on the chip.
    std::size_t add_motor(int address, const std::vector<int>& pins, const std::vector<std::string>& sequence,
                          int position);
    int motor_position(int address, std::size_t motor) const;
    std::vector<std::chrono::steady_clock::time_point> motor_step_times(int address, std::size_t motor) const;
    // The input pin reads !ok_level while the motor stands at or below `trip_at`, else ok_level.
    void add_end_stop(int address, int pin, std::size_t motor, int trip_at, bool ok_level);

    std::vector<std::string> log() const;
    void clear_log();
    int open_descriptors() const;
    int max_concurrent_transfers() const { return max_in_flight_; }

    int open(const std::string& path, int flags) override;
    int select_slave(int fd, int address) override;
    std::int32_t read_byte_data(int fd, std::uint8_t reg) override;
    std::int32_t write_byte_data(int fd, std::uint8_t reg, std::uint8_t value) override;
    int close(int fd) override;

private:
    struct Failure {
        std::uint8_t reg;
        Op op;
        int after;
        int count;
    };
    struct Motor {
        std::vector<int> pins;
        std::vector<std::uint16_t> patterns;
        int position;
        std::vector<std::chrono::steady_clock::time_point> step_times;
    };
    struct EndStop {
        int pin;
        std::size_t motor;
        int trip_at;
        bool ok_level;
    };
    struct Chip {
        std::array<std::uint8_t, 8> regs{0, 0, 0xff, 0xff, 0, 0, 0xff, 0xff};
        std::vector<Failure> failures;
        std::vector<Motor> motors;
        std::vector<EndStop> end_stops;
        bool refuse_slave = false;
    };

    // Chip bound to the descriptor, or null; called with mutex_ held.
    Chip* chip_for(int fd, int& address);
    bool should_fail(Chip& chip, std::uint8_t reg, Op op);
    void follow_motors(Chip& chip);
    std::uint8_t input_value(const Chip& chip, int port) const;
    void add_log(std::string entry) { log_.push_back(std::move(entry)); }

    class InFlight;

    mutable std::mutex mutex_;
    std::map<int, Chip> chips_;
    std::map<int, int> descriptors_;  // descriptor -> bound address (-1 before the slave is set)
    int next_fd_ = 3;
    bool fail_close_ = false;
    std::chrono::microseconds transfer_time_{0};
    std::vector<std::string> log_;
    std::atomic<int> in_flight_ = 0;
    std::atomic<int> max_in_flight_ = 0;
};

}  // namespace vantaro::control_unit::testing
