#pragma once

namespace vantaro::control_unit {

// The remote-control line read as the engine state.
class EngineBase {
public:
    virtual bool is_engine_on() = 0;
    virtual ~EngineBase() = default;
};

}  // namespace vantaro::control_unit
