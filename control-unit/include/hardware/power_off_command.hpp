#pragma once

#include "core/logger.hpp"

namespace vantaro::control_unit {

// Powers the whole unit off; the last step of a roof shutdown.
class PowerOffCommand {
public:
    PowerOffCommand() : logger_("PowerOffCommand") {}
    virtual ~PowerOffCommand() = default;
    virtual void execute() = 0;

protected:
    Logger logger_;
};

}  // namespace vantaro::control_unit
