#pragma once

#include "core/logger.hpp"
#include "hardware/engine_base.hpp"

namespace vantaro::control_unit {

// Dry-run engine sense: always off.
class MockEngine : public EngineBase {
public:
    MockEngine();

    bool is_engine_on() override;

private:
    Logger logger_;
    const bool engine_on_ = false;
};

}  // namespace vantaro::control_unit
