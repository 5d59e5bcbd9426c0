#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/stop_latch.hpp"
#include "hardware/beacon_base.hpp"
#include "hardware/camera_power_base.hpp"
#include "hardware/engine_base.hpp"
#include "hardware/led_base.hpp"
#include "hardware/power_holder.hpp"
#include "hardware/power_off_command.hpp"
#include "hardware/roof_base.hpp"
#include "hardware/server_base.hpp"
#include "hardware/spi_reader.hpp"

namespace vantaro::control_unit::testing {

// The ordered record of device actions that the fakes share, e.g. "holder.hold", "roof.power_off",
// "power_off.execute"; and the actions that are to fail.
class DeviceEvents {
public:
    // Records the action, then throws std::runtime_error("<action> failed") when it is to fail.
    void act(const std::string& action) {
        std::lock_guard lock(mutex_);
        events_.push_back(action);
        if (failing_.count(action) != 0) throw std::runtime_error(action + " failed");
    }
    void fail(const std::string& action) {
        std::lock_guard lock(mutex_);
        failing_.insert(action);
    }
    void clear_failures() {
        std::lock_guard lock(mutex_);
        failing_.clear();
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::set<std::string> failing_;
};

// Queries are not recorded; `queried` (if set) runs during each query, to act while one is in progress.
class FakeEngine : public EngineBase {
public:
    explicit FakeEngine(DeviceEvents& events) : events_(events) {}
    bool is_engine_on() override {
        if (queried) queried();
        events_.act("engine.query");
        return on.load();
    }
    std::atomic<bool> on{false};
    std::function<void()> queried;

private:
    DeviceEvents& events_;
};

class FakeRoof : public RoofBase {
public:
    explicit FakeRoof(DeviceEvents& events) : events_(events) {}
    void power_off() override { events_.act("roof.power_off"); }
    void power_on() override { events_.act("roof.power_on"); }
    void restart() override { events_.act("roof.restart"); }

private:
    DeviceEvents& events_;
};

// A server whose pin follows the button at once unless `pin_follows_button` is cleared.
class FakeServer : public ServerBase {
public:
    explicit FakeServer(DeviceEvents& events) : events_(events) {}
    bool is_on() override { return pin_on.load(); }
    bool is_ping_successful() override {
        events_.act("server.ping");
        return ping_ok.load();
    }
    void on() override {
        events_.act("server.on");
        if (pin_follows_button) pin_on = true;
    }
    void off() override {
        events_.act("server.off");
        if (pin_follows_button) pin_on = false;
    }
    void hard_off() override {
        events_.act("server.hard_off");
        if (pin_follows_button) pin_on = false;
    }
    void hard_restart() override {
        events_.act("server.hard_restart");
        if (pin_follows_button) pin_on = true;
    }
    std::atomic<bool> pin_on{false};
    std::atomic<bool> ping_ok{true};
    std::atomic<bool> pin_follows_button{true};

private:
    DeviceEvents& events_;
};

// Uses the interface's own restart (off, two seconds on `clock`, on).
class FakeCameraPower : public CameraPowerBase {
public:
    FakeCameraPower(DeviceEvents& events, Clock& clock) : CameraPowerBase(clock), events_(events) {}
    void on() override {
        std::lock_guard lock(switch_mutex_);
        events_.act("camera.on");
        powered = true;
    }
    void off() override {
        std::lock_guard lock(switch_mutex_);
        events_.act("camera.off");
        powered = false;
    }
    bool is_on() override { return powered.load(); }
    std::atomic<bool> powered{true};

private:
    DeviceEvents& events_;
};

class FakePowerHolder : public gpio::PowerHolderBase {
public:
    explicit FakePowerHolder(DeviceEvents& events) : events_(events) {}
    void hold() override {
        events_.act("holder.hold");
        held = true;
    }
    void release() override {
        events_.act("holder.release");
        held = false;
    }
    std::unique_lock<std::recursive_mutex> lock_gpio() override { return std::unique_lock(mutex_); }
    std::atomic<bool> held{false};

private:
    DeviceEvents& events_;
    std::recursive_mutex mutex_;
};

// Records the call; with a latch it requests the stop with 0 as the dry-run command does.
class FakePowerOffCommand : public PowerOffCommand {
public:
    explicit FakePowerOffCommand(DeviceEvents& events, StopLatch* latch = nullptr) : events_(events), latch_(latch) {}
    void execute() override {
        events_.act("power_off.execute");
        if (latch_ != nullptr) latch_->request(0);
    }

private:
    DeviceEvents& events_;
    StopLatch* latch_;
};

// `called` (if set) runs during each call, to act while one is in progress.
class FakeLed : public LedBase {
public:
    explicit FakeLed(DeviceEvents& events, std::string name = "led") : events_(events), name_(std::move(name)) {}
    void set_intensity(uint8_t value) override {
        if (called) called();
        events_.act(name_ + ".set_intensity(" + std::to_string(value) + ")");
        intensity = value;
    }
    uint8_t get_intensity() override {
        if (called) called();
        return intensity.load();
    }
    std::atomic<uint8_t> intensity{0};
    std::function<void()> called;

private:
    DeviceEvents& events_;
    std::string name_;
};

// `switched` (if set) runs during each switch, to act while one is in progress.
class FakeBeacon : public BeaconBase {
public:
    explicit FakeBeacon(DeviceEvents& events) : events_(events) {}
    void on() override {
        if (switched) switched();
        events_.act("beacon.on");
        lit = true;
    }
    void off() override {
        if (switched) switched();
        events_.act("beacon.off");
        lit = false;
    }
    std::atomic<bool> lit{false};
    std::function<void()> switched;

private:
    DeviceEvents& events_;
};

// Answers the scripted readings in turn and then repeats the last; a default reading when none is scripted.
class FakeSpiReader : public gpio::SPIReaderBase {
public:
    explicit FakeSpiReader(DeviceEvents& events) : events_(events) {}
    gpio::SPIReading read() override {
        events_.act("spi.read");
        std::lock_guard lock(mutex_);
        if (readings_.empty()) return {};
        const auto reading = readings_[next_ < readings_.size() ? next_ : readings_.size() - 1];
        ++next_;
        return reading;
    }
    void script(std::vector<gpio::SPIReading> readings) {
        std::lock_guard lock(mutex_);
        readings_ = std::move(readings);
        next_ = 0;
    }

private:
    DeviceEvents& events_;
    std::mutex mutex_;
    std::vector<gpio::SPIReading> readings_;
    std::size_t next_ = 0;
};

}  // namespace vantaro::control_unit::testing
