#include "api/swagger.hpp"

#include <system_error>

namespace vantaro::control_unit {

#if defined(CONTROL_UNIT_SWAGGER_UI_DIR)
// The build tree's programs and tests: the checkout's copy.
std::filesystem::path swagger_ui_directory() { return CONTROL_UNIT_SWAGGER_UI_DIR; }
#else
// The installed program: the data directory beside its own, so that the installed tree works wherever
// `cmake --install --prefix` or a package put it.
std::filesystem::path swagger_ui_directory() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return program.parent_path() / CONTROL_UNIT_SWAGGER_UI_RELATIVE_DIR;
}
#endif

}  // namespace vantaro::control_unit
