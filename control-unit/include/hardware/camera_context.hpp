#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/logger.hpp"
#include "core/names.hpp"
#include "core/state.hpp"
#include "hardware/pca9555.hpp"

namespace vantaro::control_unit {

// One camera's board, limits, positions and lock. The lens driver works on the members
// directly, under `mutex_`; positions and `ircut_on_` are atomic so that queries need no lock.
class CameraContext {
public:
    CameraContext(CameraPosition camera_position, std::shared_ptr<PCA9555> pca, std::shared_ptr<State> state,
                  std::map<LensComponent, int> pos_min, std::map<LensComponent, int> pos_max);
    CameraContext(const CameraContext&) = delete;
    CameraContext& operator=(const CameraContext&) = delete;

    // False when a key is missing or not an integer; the positions read before it are kept.
    bool load_positions();
    // One status-file rewrite per component; a write error propagates.
    void save_positions();

    int position(LensComponent component) const { return positions_[index(component)].load(); }
    void set_position(LensComponent component, int value) { positions_[index(component)].store(value); }

    Logger logger_;
    CameraPosition camera_;
    std::shared_ptr<PCA9555> pca_;
    std::shared_ptr<State> state_;
    std::map<LensComponent, int> pos_min_;
    std::map<LensComponent, int> pos_max_;
    std::recursive_mutex mutex_;
    std::array<std::atomic<int>, 4> positions_;
    std::atomic<bool> ircut_on_ = false;
    bool initialized_ = false;
    bool limits_enabled_ = true;
    bool stop_on_control_pin_ = true;

private:
    static std::size_t index(LensComponent component) { return static_cast<std::size_t>(component); }
    std::string key(LensComponent component) const;
};

}  // namespace vantaro::control_unit
