/*
 * Registers a fixed list of gauge families and one counter family under a common name prefix, then
 * serves them through a `MetricsEndpoint`. The endpoint's render callback serialises a registry
 * snapshot into the text format. Callers set gauges by their short name, and each distinct label
 * set becomes its own series on first use.
 */
#include "telemetry/prometheus.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "telemetry/metrics_endpoint.hpp"
#include "telemetry/text_format.hpp"

namespace vantaro::control_unit {

namespace {

// Short names. Each one becomes the family "vantaro_control_unit_<name>", and the short name
// doubles as the help text. A name listed twice would make the constructor throw from
// `add_family`.
constexpr std::array<const char*, 25> gauge_names = {
    "git_info",
    "gpio_pin",
    "aperture",
    "focus",
    "zoom",
    "ircut",
    "voltage",
    "brightness",
    "temperature",
    "requested_server_state_on",
    "requested_server_state_off",
    "server_state_on",
    "server_state_off",
    "server_state_booting",
    "server_state_shutting_down",
    "server_action_none",
    "server_action_force_reset",
    "requested_roof_state_on",
    "requested_roof_state_off",
    "roof_action_none",
    "roof_action_reset",
    "roof_action_force_shutdown",
    "roof_action_force_reset",
    "engine_state",
    "last_heartbeat_secs",
};

// Counter families get a "_total" suffix, e.g. "vantaro_control_unit_api_requests_total".
constexpr std::array<const char*, 1> counter_names = {"api_requests"};

}  // namespace

// Checked on the unsigned long before narrowing. Without it, 65536 would cast to 0, and 0 itself
// is refused too.
std::uint16_t metrics_port(unsigned long port) {
    if (port < 1 || port > 65535) {
        throw std::invalid_argument(fmt::format("Metrics port {} is outside 1..65535", port));
    }
    return static_cast<std::uint16_t>(port);
}

// `port_` is set in the initialiser list, so an out-of-range port throws before any family or
// endpoint exists.
Prometheus::Prometheus(unsigned long port, StopLatch& latch, const std::string& host) : port_(metrics_port(port)) {
    for (const std::string name : gauge_names) {
        gauges_.emplace(name, &registry_.add_gauge_family(fmt::format("vantaro_control_unit_{}", name), name));
    }
    for (const std::string name : counter_names) {
        counters_.emplace(name, &registry_.add_counter_family(fmt::format("vantaro_control_unit_{}_total", name), name));
    }
    // The endpoint is created last, so the render callback, which calls `serialize` on this object
    // from the endpoint's worker, only ever sees a complete registry.
    exposer_ = std::make_unique<MetricsEndpoint>(port_, [this] { return serialize(); }, latch, ConnectionOptions{}, host);
}

Prometheus::~Prometheus() = default;

// Only gauges are reachable through this method. An unknown short name throws `runtime_error`
// rather than registering a new family.
void Prometheus::set_gauge(const std::string& name, const std::map<std::string, std::string>& labels, double value) {
    const auto found = gauges_.find(name);
    if (found == gauges_.end()) throw std::runtime_error(fmt::format("Registered gauges do not contain `{}`", name));
    // `add` returns the existing series for an identical label map, so repeated calls overwrite
    // one value instead of adding series.
    found->second->add(labels).set(value);
}

std::string Prometheus::serialize() const {
    return serialize_metrics_text(registry_.collect());
}

}  // namespace vantaro::control_unit
