#pragma once

#include <string>
#include <vector>

#include "telemetry/metric_registry.hpp"

namespace vantaro::control_unit {

// Content type of the Prometheus text exposition format written below.
inline constexpr const char* metrics_text_content_type = "text/plain; version=0.0.4; charset=utf-8";

// Writes the families in the Prometheus text exposition format 0.0.4: a HELP and a TYPE
// line per family, then one line per series (none for a family without series).
std::string serialize_metrics_text(const std::vector<MetricFamilySnapshot>& families);

}  // namespace vantaro::control_unit
