/*
 * Reports the engine as on when its input pin reads high.
 */
#include "hardware/engine.hpp"

#include <utility>

namespace vantaro::control_unit {

Engine::Engine(std::unique_ptr<gpio::PinReader> pin) : pin_(std::move(pin)) {}

bool Engine::is_engine_on() { return pin_->read() == gpio::PinState::HIGH; }

}  // namespace vantaro::control_unit
