#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "telemetry/metric_registry.hpp"

namespace vantaro::control_unit {

// The service's metric registry: every gauge and counter family, registered once at
// construction, and their text for the metrics endpoint, which serves it on port().
class Prometheus {
public:
    // Throws std::invalid_argument for a port outside 1..65535.
    explicit Prometheus(unsigned long port);
    Prometheus(const Prometheus&) = delete;
    Prometheus& operator=(const Prometheus&) = delete;

    // Sets the series of gauge `name` with exactly these labels, creating it on first use.
    // Throws std::runtime_error for a name that is not a registered gauge.
    void set_gauge(const std::string& name, const std::map<std::string, std::string>& labels, double value);

    std::uint16_t port() const { return port_; }

    // The whole registry in the Prometheus text exposition format 0.0.4.
    std::string serialize() const;

private:
    std::uint16_t port_;
    MetricRegistry registry_;
    // The families belong to the registry; these maps are filled only by the constructor.
    std::unordered_map<std::string, MetricFamily<Gauge>*> gauges_;
    std::unordered_map<std::string, MetricFamily<Counter>*> counters_;
};

}  // namespace vantaro::control_unit
