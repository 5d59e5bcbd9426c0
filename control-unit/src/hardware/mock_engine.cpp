/*
 * Mock engine that logs and returns engine_on_; nothing in this file changes that flag.
 */
#include "hardware/mock_engine.hpp"

namespace vantaro::control_unit {

MockEngine::MockEngine() : logger_("MockEngine") { logger_.info("MockEngine initialized"); }

bool MockEngine::is_engine_on() {
    logger_.debug("MOCK: Engine::is_engine_on() -> {}", engine_on_);
    return engine_on_;
}

}  // namespace vantaro::control_unit
