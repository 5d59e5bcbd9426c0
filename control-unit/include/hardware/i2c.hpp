#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/logger.hpp"

namespace vantaro::control_unit {

// The system and libi2c calls that `I2C` makes, so that tests can put a simulated bus
// behind it. Results are those of the underlying calls (negative on failure).
class I2CAccessBase {
public:
    virtual ~I2CAccessBase() = default;
    virtual int open(const std::string& path, int flags) = 0;
    // ioctl(fd, I2C_SLAVE, address)
    virtual int select_slave(int fd, int address) = 0;
    virtual std::int32_t read_byte_data(int fd, std::uint8_t reg) = 0;
    virtual std::int32_t write_byte_data(int fd, std::uint8_t reg, std::uint8_t value) = 0;
    virtual int close(int fd) = 0;
};

// The real calls on the Linux i2c-dev interface.
std::shared_ptr<I2CAccessBase> system_i2c_access();

// Serialises every I2C operation of the process, across all devices and threads.
extern std::recursive_mutex i2c_mutex;

// One slave device on an I2C bus character device.
class I2C {
public:
    I2C(std::string device, int address, std::shared_ptr<I2CAccessBase> access = system_i2c_access());
    virtual ~I2C();
    I2C(const I2C&) = delete;
    I2C& operator=(const I2C&) = delete;

    virtual bool open();
    bool close();
    bool write_byte_data(std::uint8_t reg, std::uint8_t value);
    // The byte, or a negative value on failure or when not open.
    int read_byte_data(std::uint8_t reg);

private:
    Logger logger_;
    std::string device_;
    int address_;
    int fd_ = -1;
    bool opened_ = false;
    std::shared_ptr<I2CAccessBase> access_;
};

}  // namespace vantaro::control_unit
