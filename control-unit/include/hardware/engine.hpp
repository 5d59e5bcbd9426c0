#pragma once

#include <memory>

#include "hardware/engine_base.hpp"
#include "hardware/pins.hpp"

namespace vantaro::control_unit {

// Reads the remote-control line at each call, also while the power holder drives it.
class Engine : public EngineBase {
public:
    explicit Engine(std::unique_ptr<gpio::PinReader> pin);

    bool is_engine_on() override;

private:
    std::unique_ptr<gpio::PinReader> pin_;
};

}  // namespace vantaro::control_unit
