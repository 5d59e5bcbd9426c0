#pragma once

namespace vantaro::control_unit {

// Command line, configuration and logging, then the hand-over to start-up.
// Start-up errors leave as exceptions; main reports them.
int run_entry(int argc, const char* const* argv);

}  // namespace vantaro::control_unit
