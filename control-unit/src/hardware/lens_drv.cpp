/*
 * Steps the aperture, focus and zoom of each configured camera's lens and switches its IR-cut
 * filter, all through a PCA9555 expander on I2C, with one CameraContext per camera. Settings are
 * parsed from YAML into step patterns, delays, end-stop pins, retry counts and addresses, once for
 * validation and again for construction. Every move holds the context's mutex, sets up the board
 * on first use, writes one pattern per position with a delay, zeroes both output ports afterwards
 * and saves the positions to State. Focus and zoom are homed by driving down against an end-stop
 * pin with limits off, and a requested stop ends a move with ServiceStopping once the positions
 * are saved.
 */
#include "hardware/lens_drv.hpp"

#include <stdexcept>
#include <thread>

#include "core/misc.hpp"
#include "core/setting.hpp"
#include "core/stop_latch.hpp"

namespace vantaro::control_unit {

namespace {

// Wait after opening a board and before its outputs are first reset.
constexpr std::chrono::milliseconds open_settle_time{100};
constexpr std::chrono::milliseconds reset_retry_pause{10};
// Steps moved up to get off the end stop before homing: 700 for focus and 100 for zoom.
constexpr int focus_back_off_steps = 700;
constexpr int zoom_back_off_steps = 100;
// The stepped components; the IR-cut filter is switched by single patterns instead.
constexpr LensComponent motors[] = {LensComponent::APERTURE, LensComponent::FOCUS, LensComponent::ZOOM};

const std::string& name_of(CameraPosition camera_position) { return camera_position_names.left.at(camera_position); }
const std::string& name_of(LensComponent component) { return lens_component_names.left.at(component); }

// Puts a context's move flags back however the block is left.
class FlagsRestorer {
public:
    // Copying is deleted so that the saved flags are written back exactly once, by the one
    // restorer.
    explicit FlagsRestorer(CameraContext& context)
        : context_(context), limits_enabled_(context.limits_enabled_),
          stop_on_control_pin_(context.stop_on_control_pin_) {}
    ~FlagsRestorer() {
        context_.limits_enabled_ = limits_enabled_;
        context_.stop_on_control_pin_ = stop_on_control_pin_;
    }
    FlagsRestorer(const FlagsRestorer&) = delete;
    FlagsRestorer& operator=(const FlagsRestorer&) = delete;

private:
    CameraContext& context_;
    bool limits_enabled_;
    bool stop_on_control_pin_;
};

}  // namespace

// Keys are read in a fixed order (all pos_min, then all pos_max, then each motor's pins, patterns
// and delays, then the IR-cut keys), which decides which missing key is reported first.
LensDrv::Settings LensDrv::read_settings(const YAML::Node& config) {
    Settings settings;
    settings.interface = setting<std::string>(config, "global", "interface");
    for (auto component : motors) {
        settings.pos_min[component] = setting<int>(config, name_of(component), "pos_min");
    }
    for (auto component : motors) {
        settings.pos_max[component] = setting<int>(config, name_of(component), "pos_max");
    }
    for (auto component : motors) {
        read_motor_config(config, component, settings);
    }

    const auto ircut_pins = setting<std::vector<int>>(config, "ircut", "pins");
    const auto on_steps = read_steps(config, "ircut", "on_logic", ircut_pins);
    // Only the first IR-cut pattern is kept; any later ones are parsed only to check them.
    if (!on_steps.empty()) {
        settings.ircut_on_step = on_steps.front();
    }
    const auto off_steps = read_steps(config, "ircut", "off_logic", ircut_pins);
    if (!off_steps.empty()) {
        settings.ircut_off_step = off_steps.front();
    }
    settings.delays[LensComponent::IRCUT] = std::chrono::microseconds(setting<int>(config, "ircut", "delay_us"));
    settings.reset_max_attempts = setting<int>(config, "lens_drv", "reset_max_attempts");
    settings.rear_cameras_enabled = setting<bool>(config, "camera", "rear_cameras_enabled");

    // With rear cameras disabled, the RL and RR address keys are not read at all, and those
    // contexts stay empty.
    for (const auto& [camera_position, name] : camera_position_entries) {
        if (!settings.rear_cameras_enabled &&
            (camera_position == CameraPosition::RL || camera_position == CameraPosition::RR)) {
            continue;
        }
        settings.addresses.emplace_back(camera_position, setting<int>(config, "camera", name));
    }
    return settings;
}

// Parses everything and discards the result, so an invalid configuration throws exactly as the
// constructor would.
void LensDrv::check_settings(const YAML::Node& config) { read_settings(config); }

LensDrv::LensDrv(const YAML::Node& config, std::shared_ptr<State> state, std::shared_ptr<I2CAccessBase> i2c_access,
                 Clock& clock, std::stop_token stop)
    : LensDrv(read_settings(config), std::move(state), std::move(i2c_access), clock, std::move(stop)) {}

LensDrv::LensDrv(Settings settings, std::shared_ptr<State> state, std::shared_ptr<I2CAccessBase> i2c_access,
                 Clock& clock, std::stop_token stop)
    : logger_("LensDrv"),
      rear_cameras_enabled_(settings.rear_cameras_enabled),
      step_sequences_(std::move(settings.step_sequences)),
      delays_(std::move(settings.delays)),
      ircut_on_step_(std::move(settings.ircut_on_step)),
      ircut_off_step_(std::move(settings.ircut_off_step)),
      focus_control_pin_(settings.focus_control_pin),
      zoom_control_pin_(settings.zoom_control_pin),
      focus_control_ok_logic_(settings.focus_control_ok_logic),
      reset_max_attempts_(settings.reset_max_attempts),
      zoom_control_ok_logic_(settings.zoom_control_ok_logic),
      clock_(clock),
      stop_(std::move(stop)) {
    // Each configured camera gets its own PCA9555 and context, stored at its position's index;
    // every context loads its stored positions as it is built.
    for (const auto& [camera_position, address] : settings.addresses) {
        auto pca = std::make_shared<PCA9555>(settings.interface, address, i2c_access);
        camera_contexts_[static_cast<std::size_t>(camera_position)] = std::make_shared<CameraContext>(
            camera_position, std::move(pca), state, settings.pos_min, settings.pos_max);
    }
}

LensDrv::~LensDrv() {
    for (const auto& [camera_position, name] : camera_position_entries) {
        const auto& context = camera_contexts_[static_cast<std::size_t>(camera_position)];
        // Only built contexts are reset and closed, so disabled rear cameras never reach
        // camera_context's throw.
        if (context) {
            reset_outputs(camera_position);
            close_camera(context);
        }
    }
}

void LensDrv::read_motor_config(const YAML::Node& config, LensComponent component, Settings& settings) {
    const auto& name = name_of(component);
    const auto pins = setting<std::vector<int>>(config, name, "pins");
    settings.step_sequences[component] = read_steps(config, name, "step_sequence", pins);
    settings.delays[component] = std::chrono::microseconds(setting<int>(config, name, "delay_us"));
    // Only focus and zoom have an end-stop pin and the level that means the lens is off it.
    if (component == LensComponent::FOCUS) {
        settings.focus_control_pin = setting<int>(config, name, "control_pin");
        settings.focus_control_ok_logic = setting<int>(config, name, "control_ok_logic");
    } else if (component == LensComponent::ZOOM) {
        settings.zoom_control_pin = setting<int>(config, name, "control_pin");
        settings.zoom_control_ok_logic = setting<int>(config, name, "control_ok_logic");
    }
}

LensDrv::StepSequence LensDrv::read_steps(const YAML::Node& config, const std::string& section, const char* key,
                                          const std::vector<int>& pins) {
    const auto sequence = setting<std::vector<std::string>>(config, section, key);
    StepSequence steps;
    // A pattern that does not fit the pins is a configuration error: named by its key.
    check_setting(section + "." + key, [&] { steps = parse_step_sequence(pins, sequence); });
    return steps;
}

LensDrv::StepSequence LensDrv::parse_step_sequence(const std::vector<int>& pins,
                                                   const std::vector<std::string>& sequence) {
    StepSequence steps;
    for (const auto& seq_str : sequence) {
        // Each string needs exactly one character per pin.
        ENSURE(seq_str.size() == pins.size());
        // Each string is one step, read as binary, with bit i going to pins[i]; e.g. pins {3, 2,
        // 1, 0} and "0101" give 5, so pins 3 and 1 go high and pins 2 and 0 go low, i.e. the last
        // character drives the first pin.
        const int value = std::stoi(seq_str, nullptr, 2);
        Step step;
        for (std::size_t i = 0; i < pins.size(); ++i) {
            const int pin_num = pins[i];
            // Pin numbers must name one of the expander's 16 lines.
            ENSURE(pin_num >= 0 && pin_num < 16);
            // Bits beyond the int's width repeat its sign, as a wider integer would.
            const bool level = i < 31 ? ((value >> i) & 1) != 0 : value < 0;
            step.emplace_back(pin_num, level);
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

bool LensDrv::rear_cameras_enabled() { return rear_cameras_enabled_; }

std::shared_ptr<CameraContext> LensDrv::camera_context(CameraPosition camera_position) {
    // Rear cameras throw unless enabled, and any value outside the five positions throws.
    switch (camera_position) {
        case CameraPosition::FL:
        case CameraPosition::FR:
        case CameraPosition::FC:
            break;
        case CameraPosition::RL:
        case CameraPosition::RR:
            if (!rear_cameras_enabled_) {
                throw std::runtime_error("Rear cameras not enabled");
            }
            break;
        default:
            throw std::runtime_error("Invalid camera position");
    }
    return camera_contexts_[static_cast<std::size_t>(camera_position)];
}

std::shared_ptr<const CameraContext> LensDrv::camera_context(CameraPosition camera_position) const {
    // Shares the non-const overload's checks.
    return const_cast<LensDrv*>(this)->camera_context(camera_position);
}

// Sets up the board on first use: close, open, settle, zero the outputs, set both configuration
// registers, then set the pins' directions and levels. Any failure leaves initialized_ false, so
// the next call starts over from closing.
bool LensDrv::init_camera(std::shared_ptr<CameraContext> context) {
    std::lock_guard lock(context->mutex_);
    if (context->initialized_) {
        return true;
    }
    const auto& name = name_of(context->camera_);
    close_camera(context);
    if (!context->pca_->open()) {
        logger_.error("Cannot open `{}`", name);
        return false;
    }
    std::this_thread::sleep_for(open_settle_time);
    if (!reset_outputs(context->camera_)) {
        logger_.error("Cannot initialize `{}` due to camera reset", name);
        return false;
    }
    // Pins 6 and 7 inputs, all others outputs.
    if (!context->pca_->write_config_0(0xC0)) {
        logger_.error("Cannot initialize `{}` due to mode register 0", name);
        return false;
    }
    // Port 1 is written as all outputs; setup_pins then sets directions pin by pin.
    if (!context->pca_->write_config_1(0x00)) {
        logger_.error("Cannot initialize `{}` due to mode register 1", name);
        return false;
    }
    if (!setup_pins(context->pca_)) {
        logger_.error("Cannot initialize `{}` due to camera initialization", name);
        return false;
    }
    context->initialized_ = true;
    return true;
}

// Marks the board for a full setup on its next use.
bool LensDrv::close_camera(std::shared_ptr<CameraContext> context) {
    std::lock_guard lock(context->mutex_);
    context->initialized_ = false;
    return context->pca_->close();
}

// Retries each port until its write succeeds or reset_max_attempts_ passes run out, never
// rewriting a port that has succeeded. E.g. with 3 attempts, port 0 succeeding at once and port 1
// on the third pass returns true after two 10 ms pauses; with 0 or fewer attempts nothing is
// written and the result is false.
bool LensDrv::reset_outputs(CameraPosition camera_position) {
    auto context = camera_context(camera_position);
    std::lock_guard lock(context->mutex_);
    bool port_0_done = false;
    bool port_1_done = false;
    for (int attempt = 0; attempt < reset_max_attempts_ && !(port_0_done && port_1_done); ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(reset_retry_pause);
        }
        if (!port_0_done) {
            port_0_done = context->pca_->write_output_0(0);
        }
        if (!port_1_done) {
            port_1_done = context->pca_->write_output_1(0);
        }
    }
    return port_0_done && port_1_done;
}

// Every pin named in any motor pattern or in the IR-cut on pattern is made an output and driven
// low.
bool LensDrv::setup_pins(std::shared_ptr<PCA9555> pca) {
    std::vector<std::pair<int, int>> directions;
    for (auto component : motors) {
        for (const auto& step : step_sequences_.at(component)) {
            for (const auto& [pin, level] : step) {
                directions.emplace_back(pin, 1);
            }
        }
    }
    for (const auto& [pin, level] : ircut_on_step_) {
        directions.emplace_back(pin, 1);
    }
    // Listed last so that the end-stop pins stay inputs even if a sequence names them.
    directions.emplace_back(focus_control_pin_, 0);
    directions.emplace_back(zoom_control_pin_, 0);

    std::vector<std::pair<int, bool>> levels;
    for (const auto& [pin, direction] : directions) {
        if (direction == 1) {
            levels.emplace_back(pin, false);
        }
    }
    // Both calls run even when the first fails, and the result is false if either fails.
    const bool directions_ok = pca->set_pin_directions(directions);
    const bool levels_ok = pca->set_pins(levels);
    return directions_ok && levels_ok;
}

int LensDrv::aperture(CameraPosition camera_position) const {
    return camera_context(camera_position)->position(LensComponent::APERTURE);
}
int LensDrv::focus(CameraPosition camera_position) const {
    return camera_context(camera_position)->position(LensComponent::FOCUS);
}
int LensDrv::zoom(CameraPosition camera_position) const {
    return camera_context(camera_position)->position(LensComponent::ZOOM);
}
// Reports the state last recorded by a successful switch, not a level read from the board.
bool LensDrv::ir_cut(CameraPosition camera_position) const { return camera_context(camera_position)->ircut_on_; }

bool LensDrv::set_aperture(CameraPosition camera_position, int pos) {
    return move_component(camera_position, LensComponent::APERTURE, pos);
}
bool LensDrv::set_focus(CameraPosition camera_position, int pos) {
    return move_component(camera_position, LensComponent::FOCUS, pos);
}
bool LensDrv::set_zoom(CameraPosition camera_position, int pos) {
    return move_component(camera_position, LensComponent::ZOOM, pos);
}

bool LensDrv::move_aperture(CameraPosition camera_position, int steps) {
    return move_relative(camera_position, LensComponent::APERTURE, steps);
}
bool LensDrv::move_focus(CameraPosition camera_position, int steps) {
    return move_relative(camera_position, LensComponent::FOCUS, steps);
}
bool LensDrv::move_zoom(CameraPosition camera_position, int steps) {
    return move_relative(camera_position, LensComponent::ZOOM, steps);
}

bool LensDrv::move_relative(CameraPosition camera_position, LensComponent component, int steps) {
    auto context = camera_context(camera_position);
    // Reading the position under the lock keeps a concurrent relative move from starting
    // at the same position and swallowing this one's delta.
    std::lock_guard lock(context->mutex_);
    // The set_ call below takes the same context mutex again inside this lock.
    const int target = relative_target(context->position(component), steps);
    switch (component) {
        case LensComponent::FOCUS:
            return set_focus(camera_position, target);
        case LensComponent::ZOOM:
            return set_zoom(camera_position, target);
        default:
            return set_aperture(camera_position, target);
    }
}

// Moves nothing: it only records the aperture at its minimum and saves it, without touching the
// board or checking for a stop.
bool LensDrv::reset_aperture(CameraPosition camera_position) {
    auto context = camera_context(camera_position);
    std::lock_guard lock(context->mutex_);
    context->set_position(LensComponent::APERTURE, context->pos_min_.at(LensComponent::APERTURE));
    context->save_positions();
    return true;
}

bool LensDrv::reset_focus(CameraPosition camera_position) {
    return home_component(camera_position, LensComponent::FOCUS, focus_back_off_steps);
}
bool LensDrv::reset_zoom(CameraPosition camera_position) {
    return home_component(camera_position, LensComponent::ZOOM, zoom_back_off_steps);
}

bool LensDrv::ir_cut_on(CameraPosition camera_position) { return set_ircut(ircut_on_step_, true, camera_position); }
bool LensDrv::ir_cut_off(CameraPosition camera_position) { return set_ircut(ircut_off_step_, false, camera_position); }

// Returns the end-stop pin's level, or a negative value when the read fails.
int LensDrv::read_control_pin(CameraContext& context, LensComponent component) const {
    return context.pca_->get_pin(component == LensComponent::FOCUS ? focus_control_pin_ : zoom_control_pin_);
}

int LensDrv::control_ok_logic(LensComponent component) const {
    return component == LensComponent::FOCUS ? focus_control_ok_logic_ : zoom_control_ok_logic_;
}

bool LensDrv::move_component(CameraPosition camera_position, LensComponent component, int target) {
    ENSURE(component == LensComponent::APERTURE || component == LensComponent::FOCUS ||
           component == LensComponent::ZOOM);
    auto context = camera_context(camera_position);
    std::lock_guard lock(context->mutex_);
    // Checked under the lock: a move that waited behind another one does not begin once the stop came.
    if (stop_.stop_requested()) throw ServiceStopping();
    if (!init_camera(context)) {
        return false;
    }
    const auto& camera_name = name_of(camera_position);
    const auto& component_name = name_of(component);
    bool result = true;
    bool stopped = false;
    // A target equal to the position gives dir 1 and the loop ends at once, but the board is still
    // set up, zeroed and saved. E.g. from 10 to a target of 7, dir is -1 and the lens steps
    // through 9, 8 and 7.
    const int dir = target < context->position(component) ? -1 : 1;
    const auto& sequence = step_sequences_.at(component);
    const auto delay = delays_.at(component);
    const bool has_end_stop = component == LensComponent::FOCUS || component == LensComponent::ZOOM;

    while (true) {
        const int position = context->position(component);
        if (dir > 0 ? position >= target : position <= target) {
            break;
        }
        // With limits on, a target past the range stops at the limit and still returns true: e.g.
        // with pos_max 500, a target of 800 ends at 500.
        if (context->limits_enabled_ && (dir < 0 ? position <= context->pos_min_.at(component)
                                                 : position >= context->pos_max_.at(component))) {
            break;
        }
        // Before every step: a long move must not hold the stop up until the watchdog ends the process
        // with the coils driven and the position unsaved. It ends here and restores like any other move.
        if (stop_.stop_requested()) {
            logger_.warning("Stop requested: {} move of camera `{}` ended at {}", component_name, camera_name,
                            position);
            stopped = true;
            break;
        }
        if (context->stop_on_control_pin_ && has_end_stop) {
            const int level = read_control_pin(*context, component);
            if (level < 0) {
                logger_.error("Cannot read from PCA9555 chip `{}`, {}={}", camera_name, component_name, position);
                result = false;
                break;
            }
            // The end stop sits at the low end: it never holds back a move upwards.
            if (level != control_ok_logic(component) && dir < 0) {
                break;
            }
        }
        // Each position has a fixed pattern, so the coil phase follows the position across calls:
        // with 4 patterns, stepping down from 0 writes pattern 3.
        const int index = positive_modulo(position + dir, static_cast<int>(sequence.size()));
        if (!context->pca_->set_pins(sequence[static_cast<std::size_t>(index)])) {
            logger_.warning("Cannot write to PCA9555 chip `{}`, {}={}", camera_name, component_name, position);
            result = false;
            break;
        }
        // The position advances only after its pattern was written.
        context->set_position(component, position + dir);
        // Cut short by the stop, which the next pass then notices.
        clock_.sleep_for(delay, stop_);
    }

    // Outputs are zeroed after every move, failed or stopped ones included; if that fails, the
    // board is marked for a full setup on its next use.
    if (!reset_outputs(camera_position)) {
        logger_.critical("Cannot reset PCA9555 chip `{}`, {}={}", camera_name, component_name,
                         context->position(component));
        result = false;
        context->initialized_ = false;
    }
    // Positions are saved before the stop is reported, so a stopped move keeps where it ended.
    context->save_positions();
    if (stopped) throw ServiceStopping();
    return result;
}

// Homes a lens on its end stop and records it as pos_min. The end-stop pin reads the ok level
// while the lens is off the stop.
bool LensDrv::home_component(CameraPosition camera_position, LensComponent component, int steps) {
    ENSURE(component == LensComponent::FOCUS || component == LensComponent::ZOOM);
    auto context = camera_context(camera_position);
    std::lock_guard lock(context->mutex_);
    if (stop_.stop_requested()) throw ServiceStopping();
    // The end stop can only be read on a set-up board, e.g. right after a restart.
    if (!init_camera(context)) {
        return false;
    }
    // Relative moves, so both the back-off and the homing run go through move_relative under this
    // same lock.
    const auto move = component == LensComponent::FOCUS ? &LensDrv::move_focus : &LensDrv::move_zoom;
    const int ok_level = control_ok_logic(component);

    const int level = read_control_pin(*context, component);
    if (level < 0) {
        return false;
    }
    // A lens already on the stop is backed off upward by steps (e.g. 700 for focus) and must then
    // read the ok level, or homing fails.
    if (level != ok_level) {
        if (!(this->*move)(camera_position, steps)) {
            return false;
        }
        if (read_control_pin(*context, component) != ok_level) {
            return false;
        }
    }

    bool moved = false;
    {
        // Also when the stop cuts the run: the motor then stays where it was saved, not at its minimum.
        FlagsRestorer restorer(*context);
        context->limits_enabled_ = false;
        context->stop_on_control_pin_ = true;
        // A relative move down by the full pos_max, with limits off, which ends early when the end
        // stop is reached.
        moved = (this->*move)(camera_position, -context->pos_max_.at(component));
    }
    if (!moved) {
        return false;
    }
    // Wherever the run ended, that position becomes the minimum.
    context->set_position(component, context->pos_min_.at(component));
    context->save_positions();
    return true;
}

// Writes the on or off pattern, waits the IR-cut delay, records the new state, zeroes the outputs
// and saves; unlike motor moves, it does not check for a stop.
bool LensDrv::set_ircut(const Step& step, bool on, CameraPosition camera_position) {
    auto context = camera_context(camera_position);
    std::lock_guard lock(context->mutex_);
    if (!init_camera(context)) {
        return false;
    }
    const auto& camera_name = name_of(camera_position);
    // Names the filter's state as it stands, i.e. before a failed switch.
    const auto warn = [&] {
        logger_.warning("Cannot write to PCA9555 chip `{}`, ircut={}", camera_name, context->ircut_on_ ? "on" : "off");
    };
    bool result = true;
    if (context->pca_->set_pins(step)) {
        // Slept on the thread, not the clock, so a stop does not cut this wait short.
        std::this_thread::sleep_for(delays_.at(LensComponent::IRCUT));
        // The state changes only when the pattern was written.
        context->ircut_on_ = on;
    } else {
        result = false;
        warn();
    }
    if (!reset_outputs(camera_position)) {
        result = false;
        warn();
        // The board is marked for a full setup on its next use.
        context->initialized_ = false;
    }
    context->save_positions();
    return result;
}

}  // namespace vantaro::control_unit
