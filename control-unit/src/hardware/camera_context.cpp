/*
 * Keeps one camera's lens positions and mirrors them in the shared State, with one key per lens
 * component. The constructor sets aperture, focus and zoom to their configured minimum and the
 * IR-cut entry to 0, then overwrites them with the stored values. load_positions and
 * save_positions each hold the context's mutex for the whole pass.
 */
#include "hardware/camera_context.hpp"

#include <fmt/format.h>

namespace vantaro::control_unit {

CameraContext::CameraContext(CameraPosition camera_position, std::shared_ptr<PCA9555> pca,
                             std::shared_ptr<State> state, std::map<LensComponent, int> pos_min,
                             std::map<LensComponent, int> pos_max)
    : logger_(fmt::format("CameraContext({})", camera_position_names.left.at(camera_position))),
      camera_(camera_position),
      pca_(std::move(pca)),
      state_(std::move(state)),
      pos_min_(std::move(pos_min)),
      pos_max_(std::move(pos_max)) {
    for (auto component : {LensComponent::APERTURE, LensComponent::FOCUS, LensComponent::ZOOM}) {
        set_position(component, pos_min_.at(component));
    }
    set_position(LensComponent::IRCUT, 0);
    // Loading stops at the first missing key: entries read before it keep their stored values, and
    // the rest keep the defaults set above.
    if (!load_positions()) {
        logger_.error("Failed to load lens positions for camera `{}`", camera_position_names.left.at(camera_));
    }
}

std::string CameraContext::key(LensComponent component) const {
    // The key joins the camera's name and the component's name with a dot.
    return fmt::format("{}.{}", camera_position_names.left.at(camera_), lens_component_names.left.at(component));
}

bool CameraContext::load_positions() {
    std::lock_guard lock(mutex_);
    for (const auto& [component, name] : lens_component_entries) {
        const auto value = state_->get<int>(key(component));
        if (!value) {
            return false;
        }
        set_position(component, *value);
    }
    return true;
}

void CameraContext::save_positions() {
    std::lock_guard lock(mutex_);
    for (const auto& [component, name] : lens_component_entries) {
        state_->set(key(component), position(component));
    }
}

}  // namespace vantaro::control_unit
