/*
 * Wraps one I2C device file and slave address behind an I2CAccessBase, whose system implementation
 * uses open, the I2C_SLAVE ioctl, the SMBus byte-data calls and close. Every I2C method holds the
 * process-wide recursive i2c_mutex, so transfers through any I2C object never interleave, and open
 * can call close while holding it. Reads and writes on a device that is not open fail without
 * touching the bus.
 */
#include "hardware/i2c.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
#include <i2c/smbus.h>
}

namespace vantaro::control_unit {

constinit std::recursive_mutex i2c_mutex;

namespace {

class SystemI2CAccess final : public I2CAccessBase {
public:
    int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
    int select_slave(int fd, int address) override { return ::ioctl(fd, I2C_SLAVE, address); }
    std::int32_t read_byte_data(int fd, std::uint8_t reg) override { return i2c_smbus_read_byte_data(fd, reg); }
    std::int32_t write_byte_data(int fd, std::uint8_t reg, std::uint8_t value) override {
        return i2c_smbus_write_byte_data(fd, reg, value);
    }
    int close(int fd) override { return ::close(fd); }
};

}  // namespace

std::shared_ptr<I2CAccessBase> system_i2c_access() {
    // One shared instance for the whole process, built on the first call.
    static const auto access = std::make_shared<SystemI2CAccess>();
    return access;
}

I2C::I2C(std::string device, int address, std::shared_ptr<I2CAccessBase> access)
    : logger_("I2C"), device_(std::move(device)), address_(address), access_(std::move(access)) {}

I2C::~I2C() { close(); }

bool I2C::open() {
    std::lock_guard lock(i2c_mutex);
    logger_.debug("Opening I2C device `{}` with address `{}`", device_, address_);
    // Reopening first releases any descriptor still held.
    close();
    fd_ = access_->open(device_, O_RDWR);
    if (fd_ < 0) {
        logger_.error("Cannot open device `{}`", device_);
        return false;
    }
    // A descriptor whose slave cannot be selected is closed at once, so a failed open holds
    // nothing and opened_ stays false.
    if (access_->select_slave(fd_, address_) < 0) {
        logger_.error("Cannot access i2c slave address `{}`", address_);
        access_->close(fd_);
        fd_ = -1;
        return false;
    }
    opened_ = true;
    return true;
}

bool I2C::close() {
    std::lock_guard lock(i2c_mutex);
    if (!opened_ || fd_ < 0) {
        return false;
    }
    // The kernel releases the descriptor even when close reports an error, so the
    // number must not be kept: it may already belong to another open file.
    const int result = access_->close(fd_);
    opened_ = false;
    fd_ = -1;
    return result == 0;
}

bool I2C::write_byte_data(std::uint8_t reg, std::uint8_t value) {
    std::lock_guard lock(i2c_mutex);
    if (!opened_) {
        return false;
    }
    // The SMBus calls return a negative value on failure.
    return access_->write_byte_data(fd_, reg, value) >= 0;
}

int I2C::read_byte_data(std::uint8_t reg) {
    std::lock_guard lock(i2c_mutex);
    if (!opened_) {
        return -1;
    }
    // Returns the byte read, from 0 to 255, or a negative value on failure, as for a device that
    // is not open.
    return access_->read_byte_data(fd_, reg);
}

}  // namespace vantaro::control_unit
