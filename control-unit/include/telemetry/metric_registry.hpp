#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantaro::control_unit {

// Label name to label value; a std::map keeps the names sorted as the text format wants.
using MetricLabels = std::map<std::string, std::string>;

enum class MetricType { GAUGE, COUNTER };

struct MetricSample {
    MetricLabels labels;
    double value = 0.0;
};

// A consistent copy of one family, taken for serialisation.
struct MetricFamilySnapshot {
    std::string name;
    std::string help;
    MetricType type = MetricType::GAUGE;
    std::vector<MetricSample> samples;
};

class Gauge {
public:
    static constexpr MetricType type = MetricType::GAUGE;

    void set(double value) { value_.store(value, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0.0};
};

class Counter {
public:
    static constexpr MetricType type = MetricType::COUNTER;

    // A counter never goes down: negative and NaN steps are ignored.
    void increment(double step = 1.0) {
        if (step >= 0.0) value_.fetch_add(step, std::memory_order_relaxed);
    }
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0.0};
};

class MetricFamilyBase {
public:
    virtual ~MetricFamilyBase() = default;
    virtual const std::string& name() const = 0;
    virtual MetricFamilySnapshot collect() const = 0;
};

// One named metric with one series per distinct label set. Series are never removed,
// so a reference returned by add stays valid for the life of the family.
template <typename Metric>
class MetricFamily final : public MetricFamilyBase {
public:
    // Throws std::invalid_argument for a name the text format cannot carry.
    MetricFamily(std::string name, std::string help);
    MetricFamily(const MetricFamily&) = delete;
    MetricFamily& operator=(const MetricFamily&) = delete;

    // The series for exactly these labels, created on first use.
    // Throws std::invalid_argument for an invalid label name.
    Metric& add(const MetricLabels& labels);

    const std::string& name() const override { return name_; }
    MetricFamilySnapshot collect() const override;

private:
    const std::string name_;
    const std::string help_;
    mutable std::mutex mutex_;
    std::map<MetricLabels, std::unique_ptr<Metric>> series_;
};

extern template class MetricFamily<Gauge>;
extern template class MetricFamily<Counter>;

// Owns metric families; safe to use from any thread.
class MetricRegistry {
public:
    MetricRegistry() = default;
    MetricRegistry(const MetricRegistry&) = delete;
    MetricRegistry& operator=(const MetricRegistry&) = delete;

    // Throws std::invalid_argument when a family of that name exists already.
    MetricFamily<Gauge>& add_gauge_family(const std::string& name, const std::string& help);
    MetricFamily<Counter>& add_counter_family(const std::string& name, const std::string& help);

    // Families in the order they were added.
    std::vector<MetricFamilySnapshot> collect() const;

private:
    template <typename Metric>
    MetricFamily<Metric>& add_family(const std::string& name, const std::string& help);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<MetricFamilyBase>> families_;
};

}  // namespace vantaro::control_unit
