/*
 * Publishes the unit's state as Prometheus gauges. A worker wakes every second and, once the
 * export interval has passed, runs six metric groups at the same time, each on its own Worker. It
 * waits for all of them with a std::latch and then rethrows the first failure in group order. The
 * groups read the SPI sensors, lens driver, GPIO header, power manager, heartbeat listener and
 * engine, and each writes only its own gauges. The build's revision is exported once, in the
 * constructor.
 */
#include "telemetry/exporter.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "build_info.hpp"
#include "core/misc.hpp"
#include "core/names.hpp"
#include "core/setting.hpp"

namespace vantaro::control_unit {

namespace {

// Exports run on the first tick at or after their due time. Example with a 10 s interval: after a
// cycle at 0 s, the ticks at 1 to 9 s return early and the one at 10 s exports.
constexpr std::chrono::seconds kTick{1};
// Three samples with a 100 ms pause after each, so that group takes at least 300 ms.
constexpr int kSpiReadings = 3;
constexpr std::chrono::milliseconds kSpiReadingPause{100};
constexpr int kHeaderPins = 40;

using Labels = std::map<std::string, std::string>;

// Booleans become the gauge values 1.0 and 0.0.
double flag(bool condition) { return condition ? 1.0 : 0.0; }

}  // namespace

Exporter::Exporter(const ExporterParams& params)
    : export_interval_(setting<int>(params.config, "prometheus", "stat_export_interval_s")),
      prometheus_(params.prometheus),
      gpio_(params.gpio),
      spi_reader_(params.spi_reader),
      lens_drv_(params.lens_drv),
      power_manager_(params.power_manager),
      heartbeat_listener_(params.heartbeat_listener),
      engine_(params.engine),
      clock_(params.clock),
      latch_(params.latch) {
    // Exported once, before the worker starts.
    export_git_info();
    // Started last, after every member is set, since tick begins at once on the worker thread.
    worker_.emplace("Exporter", clock_, latch_, [this](Worker& worker) { tick(worker); });
}

Exporter::~Exporter() {
    // Joined here, not in member order: the cycle in progress uses the handles.
    worker_.reset();
}

void Exporter::tick(Worker& worker) {
    while (!worker.stop_requested()) {
        export_(worker);
        if (!worker.pause(kTick)) return;
    }
}

void Exporter::export_(Worker& tick) {
    const auto now = clock_.now();
    // A cycle that is not yet due returns without touching any gauge.
    if (next_export_ > now) return;
    // Taken before the cycle: a cycle longer than the interval is followed by another at the next tick.
    next_export_ = now + export_interval_;

    struct Group {
        const char* name;
        std::function<void(Worker&)> run;
    };
    const std::array<Group, 6> groups{{
        {"Exporter.spi_readings", [this](Worker& group) { export_spi_readings(group); }},
        {"Exporter.lens", [this](Worker&) { export_lens(); }},
        {"Exporter.gpio_pins", [this](Worker&) { export_gpio_pins(); }},
        {"Exporter.power_state", [this](Worker&) { export_power_manager_states(); }},
        {"Exporter.heartbeat", [this](Worker&) { export_last_heartbeat(); }},
        {"Exporter.engine", [this](Worker&) { export_engine_state(); }},
    }};
    // Each group keeps its error to itself, so that one failing device neither cuts the others short
    // nor stops the service while they still run.
    std::array<std::exception_ptr, groups.size()> failures;
    // Each group counts down once whether it succeeded or threw, so the wait below ends when all
    // six have returned.
    std::latch done(static_cast<std::ptrdiff_t>(groups.size()));
    {
        std::vector<std::unique_ptr<Worker>> workers;
        workers.reserve(groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            // The lambda holds groups, failures and done by reference. They outlive the workers,
            // which are destroyed at the end of the block, and each group writes only its own slot
            // of failures.
            workers.push_back(std::make_unique<Worker>(groups[i].name, clock_, latch_, [&, i](Worker& group) {
                try {
                    groups[i].run(group);
                } catch (...) {
                    failures[i] = std::current_exception();
                }
                done.count_down();
            }));
        }
        // The exporter's destruction ends the groups' pauses as the service's stop does.
        const std::stop_callback forward(tick.stop_token(), [&workers] {
            for (auto& worker : workers) worker->request_stop();
        });
        done.wait();
    }
    // Only the first failure in group order is rethrown, after every group has finished.
    for (const auto& failure : failures) {
        // The tick worker logs it at critical level and requests the stop with status 1.
        if (failure) std::rethrow_exception(failure);
    }
}

// Averages each of the seven float fields on its own, and any other field keeps its
// value-initialised zero. Example: temp_left readings of 20, 21 and 22 give 21. An empty list
// fails the ENSURE before any division.
gpio::SPIReading Exporter::average_readings(const std::vector<gpio::SPIReading>& values) {
    ENSURE(values.size() > 0);
    static constexpr std::array<float gpio::SPIReading::*, 7> kFields = {
        &gpio::SPIReading::temp_left, &gpio::SPIReading::temp_right, &gpio::SPIReading::bright_left,
        &gpio::SPIReading::bright_right, &gpio::SPIReading::v5, &gpio::SPIReading::v12, &gpio::SPIReading::v28};
    gpio::SPIReading mean{};
    const auto count = static_cast<float>(values.size());
    for (const auto field : kFields) {
        float sum = 0.0F;
        for (const auto& value : values) sum += value.*field;
        mean.*field = sum / count;
    }
    return mean;
}

void Exporter::export_git_info() {
    prometheus_->set_gauge("git_info", {{"sha", build_info::revision}, {"build_date", build_info::build_date}}, 1.0);
}

void Exporter::export_spi_readings(Worker& group) {
    std::vector<gpio::SPIReading> readings;
    for (int i = 0; i < kSpiReadings; ++i) {
        readings.push_back(spi_reader_->read());
        // A stop abandons the cycle; the gauges keep the last cycle's values.
        if (!group.pause(kSpiReadingPause)) return;
    }
    const auto mean = average_readings(readings);
    // Left values are labelled FL and right values FR.
    prometheus_->set_gauge("brightness", {{"position", "FL"}}, mean.bright_left);
    prometheus_->set_gauge("temperature", {{"position", "FL"}}, mean.temp_left);
    prometheus_->set_gauge("brightness", {{"position", "FR"}}, mean.bright_right);
    prometheus_->set_gauge("temperature", {{"position", "FR"}}, mean.temp_right);
    prometheus_->set_gauge("voltage", {{"source", "12V"}}, mean.v12);
    prometheus_->set_gauge("voltage", {{"source", "5V"}}, mean.v5);
    prometheus_->set_gauge("voltage", {{"source", "28V"}}, mean.v28);
}

void Exporter::export_lens() {
    for (const auto& [position, name] : camera_position_entries) {
        const bool rear = position == CameraPosition::RL || position == CameraPosition::RR;
        // With rear cameras disabled, RL and RR are skipped, and their gauges are not cleared
        // here.
        if (!lens_drv_->rear_cameras_enabled() && rear) continue;
        const Labels labels{{"position", name}};
        prometheus_->set_gauge("aperture", labels, lens_drv_->aperture(position));
        prometheus_->set_gauge("focus", labels, lens_drv_->focus(position));
        prometheus_->set_gauge("zoom", labels, lens_drv_->zoom(position));
        prometheus_->set_gauge("ircut", labels, flag(lens_drv_->ir_cut(position)));
    }
}

void Exporter::export_gpio_pins() {
    // Pins are numbered 1 to 40 and each is read afresh on every cycle. The mode goes into a label
    // and the level is the gauge value.
    for (int number = 1; number <= kHeaderPins; ++number) {
        const auto pin = static_cast<std::uint8_t>(number);
        const int mode = gpio_->pin_mode(pin);
        const int level = gpio_->read_pin(pin);
        prometheus_->set_gauge(
            "gpio_pin",
            {{"pin_number", std::to_string(number)}, {"mode", std::to_string(mode)}, {"name", gpio_->pin_name(pin)}},
            level);
    }
}

void Exporter::export_power_manager_states() {
    // One reading under the manager's lock: a change between two getters could show two states at once.
    const auto state = power_manager_->snapshot();
    // Each state becomes its own gauge: 1 for the current value and 0 for the others.
    prometheus_->set_gauge("requested_server_state_on", {}, flag(state.requested_server_state == ServerState::ON));
    prometheus_->set_gauge("requested_server_state_off", {}, flag(state.requested_server_state == ServerState::OFF));
    prometheus_->set_gauge("server_state_on", {}, flag(state.server_state == ExtendedServerState::ON));
    prometheus_->set_gauge("server_state_off", {}, flag(state.server_state == ExtendedServerState::OFF));
    prometheus_->set_gauge("server_state_booting", {}, flag(state.server_state == ExtendedServerState::BOOTING));
    prometheus_->set_gauge("server_state_shutting_down", {},
                           flag(state.server_state == ExtendedServerState::SHUTTING_DOWN));
    prometheus_->set_gauge("server_action_none", {}, flag(state.server_action == ServerAction::NONE));
    prometheus_->set_gauge("server_action_force_reset", {}, flag(state.server_action == ServerAction::FORCE_RESET));
    prometheus_->set_gauge("requested_roof_state_on", {}, flag(state.requested_roof_state == RoofState::ON));
    prometheus_->set_gauge("requested_roof_state_off", {}, flag(state.requested_roof_state == RoofState::OFF));
    prometheus_->set_gauge("roof_action_none", {}, flag(state.roof_action == RoofAction::NONE));
    prometheus_->set_gauge("roof_action_reset", {}, flag(state.roof_action == RoofAction::RESET));
    prometheus_->set_gauge("roof_action_force_shutdown", {}, flag(state.roof_action == RoofAction::FORCE_SHUTDOWN));
    prometheus_->set_gauge("roof_action_force_reset", {}, flag(state.roof_action == RoofAction::FORCE_RESET));
}

void Exporter::export_last_heartbeat() {
    // The age is truncated to whole seconds; for example, 89.9 s gives 89.
    const auto age = clock_.now() - heartbeat_listener_->last_heartbeat();
    prometheus_->set_gauge("last_heartbeat_secs", {},
                           static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(age).count()));
}

void Exporter::export_engine_state() { prometheus_->set_gauge("engine_state", {}, flag(engine_->is_engine_on())); }

}  // namespace vantaro::control_unit
