#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/stop_latch.hpp"
#include "telemetry/metric_registry.hpp"

namespace vantaro::control_unit {

class MetricsEndpoint;

// The metrics port as a TCP port; throws std::invalid_argument outside 1..65535.
std::uint16_t metrics_port(unsigned long port);

// The service's metric registry: every gauge and counter family, registered once at
// construction, served at "/metrics" on port() from then on.
class Prometheus {
public:
    // Binds the port on `host` (all interfaces by default) and serves on two threads; a port
    // outside 1..65535 throws std::invalid_argument, a taken one std::runtime_error. Serving that
    // fails stops the service with status 1 through `latch`.
    Prometheus(unsigned long port, StopLatch& latch, const std::string& host = "0.0.0.0");
    ~Prometheus();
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
    // Last, so that serving stops before the registry it reads goes away.
    std::unique_ptr<MetricsEndpoint> exposer_;
};

}  // namespace vantaro::control_unit
