/*
 * Validates metric and label names and keeps, for each metric family, one metric object per
 * distinct label set, created the first time that label set is asked for. `MetricFamily` guards
 * its series map with its own mutex. `MetricRegistry` owns the families in registration order and
 * refuses a second family of the same name. `MetricRegistry::collect` holds the registry mutex
 * while each family takes its own lock to copy its samples, so snapshots come out in registration
 * order. The templates are instantiated here for `Gauge` and `Counter` only.
 */
#include "telemetry/metric_registry.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace vantaro::control_unit {

namespace {

// Accepts ASCII letters and underscore, and a colon only when `colon_allowed` is set; digits are
// handled by the caller because they may not come first.
bool is_name_letter(char c, bool colon_allowed) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_allowed && c == ':');
}

// An empty name fails at once. The first character must be a name letter, and the rest may also be
// digits: "up9" passes, "9up" fails.
bool is_valid_name(const std::string& name, bool colon_allowed) {
    if (name.empty() || !is_name_letter(name.front(), colon_allowed)) return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [&](char c) { return is_name_letter(c, colon_allowed) || (c >= '0' && c <= '9'); });
}

// Names starting with "__" are reserved for the scraper's own labels.
bool is_valid_label_name(const std::string& name) {
    // `rfind("__", 0)` only tests the prefix. Label names also get no colon: "__name" and "a:b"
    // are refused, while "a__b" passes.
    return is_valid_name(name, false) && name.rfind("__", 0) != 0;
}

}  // namespace

template <typename Metric>
MetricFamily<Metric>::MetricFamily(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {
    // Metric names may contain colons. A bad name throws from the constructor, so `add_family`
    // fails before it ever takes the registry lock.
    if (!is_valid_name(name_, true)) throw std::invalid_argument(fmt::format("Invalid metric name `{}`", name_));
}

template <typename Metric>
Metric& MetricFamily<Metric>::add(const MetricLabels& labels) {
    // Every label name is checked before the lock is taken, so an invalid set throws without
    // creating an empty series.
    for (const auto& [label, value] : labels) {
        if (!is_valid_label_name(label)) {
            throw std::invalid_argument(fmt::format("Invalid label name `{}` for metric `{}`", label, name_));
        }
    }
    std::lock_guard lock(mutex_);
    // `operator[]` inserts a null pointer for a label set not seen before, and the next line fills
    // it. A repeated label set returns the existing metric, so callers that add the same labels
    // twice share one object.
    auto& series = series_[labels];
    if (!series) series = std::make_unique<Metric>();
    return *series;
}

template <typename Metric>
MetricFamilySnapshot MetricFamily<Metric>::collect() const {
    // Name, help and type never change after construction, so they are copied before the lock.
    MetricFamilySnapshot snapshot{name_, help_, Metric::type, {}};
    std::lock_guard lock(mutex_);
    snapshot.samples.reserve(series_.size());
    for (const auto& [labels, metric] : series_) snapshot.samples.push_back({labels, metric->value()});
    return snapshot;
}

// The member templates are defined only in this file, so these two instantiations are the only
// metric types that other files can link against.
template class MetricFamily<Gauge>;
template class MetricFamily<Counter>;

MetricFamily<Gauge>& MetricRegistry::add_gauge_family(const std::string& name, const std::string& help) {
    return add_family<Gauge>(name, help);
}

MetricFamily<Counter>& MetricRegistry::add_counter_family(const std::string& name, const std::string& help) {
    return add_family<Counter>(name, help);
}

template <typename Metric>
MetricFamily<Metric>& MetricRegistry::add_family(const std::string& name, const std::string& help) {
    // The family is built, and its name validated, before the registry lock is taken. `result` is
    // taken before the move and stays valid because the `unique_ptr` keeps the object at the same
    // address.
    auto family = std::make_unique<MetricFamily<Metric>>(name, help);
    auto& result = *family;
    std::lock_guard lock(mutex_);
    // Two families of one name would print two HELP and TYPE blocks, which scrapers refuse.
    if (std::any_of(families_.begin(), families_.end(), [&](const auto& f) { return f->name() == name; })) {
        throw std::invalid_argument(fmt::format("Metric `{}` is registered already", name));
    }
    families_.push_back(std::move(family));
    return result;
}

// Holding the registry lock keeps `families_` stable while each family locks itself, which gives
// the lock order registry first, family second.
std::vector<MetricFamilySnapshot> MetricRegistry::collect() const {
    std::lock_guard lock(mutex_);
    std::vector<MetricFamilySnapshot> result;
    result.reserve(families_.size());
    for (const auto& family : families_) result.push_back(family->collect());
    return result;
}

}  // namespace vantaro::control_unit
