#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/stop_latch.hpp"
#include "core/worker.hpp"
#include "hardware/engine_base.hpp"
#include "hardware/gpio.hpp"
#include "hardware/lens_drv_base.hpp"
#include "hardware/spi_reader.hpp"
#include "power/heartbeat_listener.hpp"
#include "power/power_manager.hpp"
#include "telemetry/prometheus.hpp"

namespace YAML {
class Node;
}

namespace vantaro::control_unit {

// Samples the enclosure and the power supervision into the registry's gauges. A tick worker wakes
// every second; once the export interval has run out it runs the six groups of gauges (SPI readings,
// lens positions, GPIO pins, power state, heartbeat, engine) on a worker each and waits for all six.
// A group that throws does not cut the others short: once all six have ended, the first error is
// logged at critical level and the service's stop is requested with status 1.
// Destruction ends the SPI group's pauses and the tick's sleep at once and joins every worker.
class Exporter {
public:
    struct ExporterParams {
        const YAML::Node& config;
        std::shared_ptr<Prometheus> prometheus;
        std::shared_ptr<gpio::GPIOBase> gpio;
        std::shared_ptr<gpio::SPIReaderBase> spi_reader;
        std::shared_ptr<LensDrvBase> lens_drv;
        std::shared_ptr<PowerManager> power_manager;
        std::shared_ptr<HeartbeatListener> heartbeat_listener;
        std::shared_ptr<EngineBase> engine;
        Clock& clock;      // the tick, the pauses between SPI readings and the heartbeat's age
        StopLatch& latch;  // the service's stop
    };

    // Reads prometheus.stat_export_interval_s, publishes the build information, then starts the tick.
    explicit Exporter(const ExporterParams& params);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // The field-by-field mean, summed in single precision in the order given; empty fails the check.
    static gpio::SPIReading average_readings(const std::vector<gpio::SPIReading>& values);

private:
    void tick(Worker& worker);
    // One tick: an export cycle when the interval has run out, else nothing.
    void export_(Worker& tick);

    void export_git_info();
    void export_spi_readings(Worker& group);
    void export_lens();
    void export_gpio_pins();
    void export_power_manager_states();
    void export_last_heartbeat();
    void export_engine_state();

    const std::chrono::seconds export_interval_;
    std::shared_ptr<Prometheus> prometheus_;
    // The clock's epoch, so that the first tick exports at once; touched by the tick worker only.
    Clock::time_point next_export_{};
    std::shared_ptr<gpio::GPIOBase> gpio_;
    std::shared_ptr<gpio::SPIReaderBase> spi_reader_;
    std::shared_ptr<LensDrvBase> lens_drv_;
    std::shared_ptr<PowerManager> power_manager_;
    std::shared_ptr<HeartbeatListener> heartbeat_listener_;
    std::shared_ptr<EngineBase> engine_;
    Clock& clock_;
    StopLatch& latch_;
    // Last, and joined first: the export cycle in progress uses everything above.
    std::optional<Worker> worker_;
};

}  // namespace vantaro::control_unit
