/*
 * Serves the control unit's HTTP API by mapping each route to a handler and running every handler
 * through handle(). handle() refuses new work once a stop is requested (503), passes a malformed
 * request id back to the framework unlogged, and logs any other failure before rethrowing it. The
 * three lens motors share four generic handlers, each given a Motor record of driver member
 * pointers, the controller's configured range fields and the log and reply texts. Each device
 * action takes a per-camera, per-light or beacon mutex through lock_for_action(), which checks the
 * stop only after the lock is held. Replies built from a DTO echo a valid request id back in the
 * same header.
 */
#include "api/api_controller.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/misc.hpp"
#include "core/setting.hpp"
#include "core/stop_latch.hpp"

namespace vantaro::control_unit {

namespace {

// Read by get_request_id() and written back into DTO replies by make_dto_response().
constexpr std::string_view kRequestIdHeader = "x-request-id";

// A malformed "x-request-id": the client's fault, refused before the handler acts, so not the service's error.
class InvalidRequestId : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// at() throws for a position missing from the name map rather than returning an empty name, so the
// request fails through handle().
const std::string& camera_name(CameraPosition camera_position) {
    return camera_position_names.left.at(camera_position);
}

const std::string& ir_light_name(IrLightPosition ir_light_position) {
    return ir_light_position_names.left.at(ir_light_position);
}

// The framework's body refusal for a member that the handler cannot do without.
HttpResponse missing_member(std::string_view member) {
    // For member "level" the 400 reply reads "Missing valid body member 'level'".
    return error_response(400, fmt::format("Missing valid body member '{}'", member));
}

// Computed in 64 bits, so that no 32-bit operands overflow before the clamp.
int clamped_sum(std::int64_t a, std::int64_t b, std::int64_t low, std::int64_t high) {
    // Example: a = 2147483647, b = 1 gives 2147483648 in 64 bits, which clamps to kIntMax; 32-bit
    // operands would overflow before the clamp. With a = 250, b = 20 and bounds 0..255, the result
    // is 255.
    return static_cast<int>(std::clamp(a + b, low, high));
}

// Widened to 64 bits because std::clamp takes all three arguments as one type, here std::int64_t.
constexpr std::int64_t kIntMin = std::numeric_limits<int>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

}  // namespace

// Describes one lens motor, so get_level, put_absolute, post_relative and put_reset serve
// aperture, focus and zoom alike.
struct ApiController::Motor {
    // Member-function pointers into the lens driver, called as (*lens_drv_.*ptr)(...). move takes
    // a relative step, which is why put_absolute converts the target to a difference first. A
    // false return from move or reset becomes a 510 reply.
    int (LensDrvBase::*read)(CameraPosition) const;
    bool (LensDrvBase::*move)(CameraPosition, int);
    bool (LensDrvBase::*reset)(CameraPosition);
    // Pointers to the controller's own range fields, read through this->* at request time, after
    // the constructor has filled them from the config.
    int ApiController::*pos_min;
    int ApiController::*pos_max;
    // Log messages: the camera's name, then the body's value where there is one.
    std::string_view get_log;
    // These texts go through fmt::runtime, so fmt checks them only at the call. A placeholder with
    // no argument throws fmt::format_error, and unused arguments are ignored.
    std::string_view absolute_log;
    std::string_view relative_log;
    std::string_view reset_log;
    // Replies: the range text takes the minimum and the maximum, the failure texts the camera's name.
    std::string_view range_text;
    std::string_view move_failed;
    std::string_view reset_failed;
};

// The aperture's texts name neither the range nor the camera; clients depend on them as they are.
const ApiController::Motor ApiController::kAperture{
    &LensDrvBase::aperture,
    &LensDrvBase::move_aperture,
    &LensDrvBase::reset_aperture,
    &ApiController::aperture_pos_min_,
    &ApiController::aperture_pos_max_,
    "get aperture: {}",
    "put aperture absolute: camera_position=`{}`; absolute level=`{}`",
    "post aperture relative: camera_position=`{}`; relative level=`{}`",
    "put aperture reset: camera_position=`{}`",
    "Aperture level out of range",
    "Failed to set aperture position",
    "Failed to reset aperture position",
};

// Focus and zoom name the range and the camera in their replies, through the placeholders in
// range_text and the failure texts.
const ApiController::Motor ApiController::kFocus{
    &LensDrvBase::focus,
    &LensDrvBase::move_focus,
    &LensDrvBase::reset_focus,
    &ApiController::focus_pos_min_,
    &ApiController::focus_pos_max_,
    "get focus: camera_position=`{}`",
    "put focus absolute: camera_position=`{}`; absolute_level_request_body=`{}`",
    "post focus relative: camera_position=`{}`; relative_level=`{}`",
    "handle_FocusApi_putFocusReset: camera_position=`{}`",
    "Given value out of range ({}-{})",
    "Camera `{}` cannot set focus position",
    "Camera `{}` cannot reset focus position",
};

const ApiController::Motor ApiController::kZoom{
    &LensDrvBase::zoom,
    &LensDrvBase::move_zoom,
    &LensDrvBase::reset_zoom,
    &ApiController::zoom_pos_min_,
    &ApiController::zoom_pos_max_,
    "get zoom: camera_position=`{}`",
    "put zoom absolute: camera_position=`{}`; absolute_level=`{}`",
    "post zoom relative: camera_position=`{}`; relative_level=`{}`",
    "put zoom reset: camera_position=`{}`",
    "Given value out of range ({}-{})",
    "Camera `{}` cannot set zoom position",
    "Camera `{}` cannot reset zoom position",
};

// Keeps the device handles and the shared status store and stop source, then reads each motor's
// configured range and the battery bounds.
ApiController::ApiController(const ApiControllerParams& params, std::shared_ptr<const ContentMappers> mappers)
    : mappers_(std::move(mappers)),
      logger_("ApiController"),
      lens_drv_(params.lens_drv),
      spi_reader_(params.spi_reader),
      power_manager_(params.power_manager),
      heartbeat_listener_(params.heartbeat_listener),
      led_left_(params.led_left),
      led_right_(params.led_right),
      beacon_(params.beacon),
      camera_power_(params.camera_power),
      state_(params.state),
      stop_(params.stop) {
    // Sections and keys read here: aperture, focus and zoom with pos_min and pos_max; battery with
    // min and max; and camera.rear_cameras_enabled.
    const YAML::Node& config = params.config;
    aperture_pos_min_ = setting<int>(config, "aperture", "pos_min");
    aperture_pos_max_ = setting<int>(config, "aperture", "pos_max");
    focus_pos_min_ = setting<int>(config, "focus", "pos_min");
    focus_pos_max_ = setting<int>(config, "focus", "pos_max");
    zoom_pos_min_ = setting<int>(config, "zoom", "pos_min");
    zoom_pos_max_ = setting<int>(config, "zoom", "pos_max");
    // Fixed at 0..255, the range of the std::uint8_t that set_intensity receives, so the casts in
    // the IR light handlers never wrap.
    ir_light_min_ = 0;
    ir_light_max_ = 255;
    battery_min_ = setting<float>(config, "battery", "min");
    battery_max_ = setting<float>(config, "battery", "max");
    // Also false for a bound that is not a number; the battery fraction divides by the difference.
    check_setting("battery.max", [&] { ENSURE(battery_max_ > battery_min_); });
    // When false, every camera-path handler refuses RL and RR with 404 through
    // check_rear_cameras_enabled().
    rear_cameras_enabled_ = setting<bool>(config, "camera", "rear_cameras_enabled");
}

ApiController::~ApiController() = default;

// With no header the id is empty and replies carry none. A value that boost's string_generator
// cannot parse as a UUID throws std::runtime_error, which is rethrown as InvalidRequestId so
// handle() can tell a client error from a service failure.
ApiController::RequestId ApiController::get_request_id(const HttpRequest& request) {
    const auto value = request.headers.find(kRequestIdHeader);
    if (!value) return std::nullopt;
    try {
        return boost::uuids::string_generator()(*value);
    } catch (const std::runtime_error& error) {
        throw InvalidRequestId(error.what());
    }
}

// Only DTO replies echo the id; the text and empty replies built elsewhere in this file carry no
// request-id header.
HttpResponse ApiController::make_dto_response(int status, const Dto& dto, const RequestId& request_id) const {
    HttpResponse response = mappers_->dto_response(status, dto);
    if (request_id) response.headers.emplace_back(kRequestIdHeader, boost::uuids::to_string(*request_id));
    return response;
}

// Returns the 404 reply to send in place of the handler's result, or nullopt to go on. FL and FR
// always go on, whatever the setting.
std::optional<HttpResponse> ApiController::check_rear_cameras_enabled(const CameraPosition& camera_position) const {
    if (!rear_cameras_enabled_ &&
        (camera_position == CameraPosition::RL || camera_position == CameraPosition::RR)) {
        return HttpResponse::text(404, "Rear cameras not enabled");
    }
    return std::nullopt;
}

// Covers FL and FR. Any other value, such as one cast from an out-of-range integer, leaves the
// switch and throws.
std::shared_ptr<LedBase> ApiController::get_ir_led(const IrLightPosition& ir_light_position) const {
    switch (ir_light_position) {
        case IrLightPosition::FL:
            return led_left_;
        case IrLightPosition::FR:
            return led_right_;
    }
    throw std::runtime_error("Unexpected IR led identifier");
}

// Indexed by the enum's underlying value; at() bounds-checks the index, so a value past the
// container's size throws instead of returning a stray mutex.
std::mutex& ApiController::camera_mutex(CameraPosition camera_position) {
    return camera_mutexes_.at(static_cast<std::size_t>(camera_position));
}

std::mutex& ApiController::ir_light_mutex(IrLightPosition ir_light_position) {
    return ir_light_mutexes_.at(static_cast<std::size_t>(ir_light_position));
}

// Locks first and checks the stop second. A request that waited behind a long motor move while the
// stop arrived then gets 503 instead of starting a new action. The lock is moved out and held
// until the caller's scope ends.
std::unique_lock<std::mutex> ApiController::lock_for_action(std::mutex& mutex) const {
    std::unique_lock lock(mutex);
    if (stop_.stop_requested()) throw ServiceStopping();
    return lock;
}

// The catch order matters. ServiceStopping becomes a reply, InvalidRequestId goes to the framework
// unlogged, and every other std::exception is logged with the request id and rethrown.
HttpResponse ApiController::handle(Handler handler, const HttpRequest& request) {
    // Once the stop is requested no request begins a device action; those acting already complete.
    try {
        // Checked before the handler, so read-only requests are refused with 503 too once the stop
        // is requested.
        if (stop_.stop_requested()) throw ServiceStopping();
        return (this->*handler)(request);
    } catch (const ServiceStopping& stopping) {
        // Turns the stop into a 503 reply whose text is the exception's message.
        return error_response(503, stopping.what());
    } catch (const InvalidRequestId&) {
        // Rethrown untouched, so a client's malformed id is never logged here as a service error.
        throw;
    } catch (const std::exception& error) {
        // The reply names the failure too, but only the error log keeps it for the operator. The engine and
        // battery handlers fail before they read the id, which may then be malformed.
        RequestId request_id;
        try {
            // Parsed again only to tag the log line. A malformed id leaves it empty instead of
            // hiding the original error.
            request_id = get_request_id(request);
        } catch (const InvalidRequestId&) {
        }
        logger_.error_with_request_id(request_id, "{} {} failed: {}", request.method, request.target,
                                      error.what());
        // Rethrown so the framework builds the reply from the original exception.
        throw;
    }
}

// Each row's handler captures this, so the returned endpoints must not be called after the
// controller is destroyed.
std::vector<Endpoint> ApiController::endpoints() {
    const auto row = [this](std::string name, std::string method, std::string path, PathParam path_param,
                            std::optional<DtoType> body, std::optional<DtoType> reply, std::string summary,
                            std::string tag, Handler handler) {
        // The member-function pointer is copied into the closure, and every call goes through
        // handle(), so the stop check and error logging apply to every route.
        return Endpoint{.name = std::move(name),
                        .method = std::move(method),
                        .path = std::move(path),
                        .path_param = path_param,
                        .body = body,
                        .reply = reply,
                        .summary = std::move(summary),
                        .tag = std::move(tag),
                        .handler = [this, handler](const HttpRequest& request) { return handle(handler, request); }};
    };
    constexpr auto kCamera = PathParam::CAMERA_POSITION;
    constexpr auto kIrLight = PathParam::IR_LIGHT_POSITION;
    constexpr auto kNone = PathParam::NONE;
    // An empty DtoType marks a route that takes no body or returns no DTO.
    const std::optional<DtoType> kNoDto;
    const std::optional<DtoType> kLevel = dto_type<OatppLevel>;
    const std::optional<DtoType> kLevelDelta = dto_type<OatppLevelDelta>;
    const std::optional<DtoType> kEnabled = dto_type<OatppEnabled>;
    const std::optional<DtoType> kBattery = dto_type<OatppBattery>;
    using C = ApiController;
    // The body column is kNoDto for PUT and POST routes that act without a body, such as the
    // resets, heartbeat and roof and server commands.
    return {
        row("get_aperture", "GET", "/aperture/{camera_position}", kCamera, kNoDto, kLevel, "Aperture getter",
            "Aperture", &C::handle_get_aperture),
        row("put_aperture_absolute", "PUT", "/aperture/absolute/{camera_position}", kCamera, kLevel, kLevel,
            "Aperture absolute setter", "Aperture", &C::handle_put_aperture_absolute),
        row("post_aperture_relative", "POST", "/aperture/relative/{camera_position}", kCamera, kLevelDelta, kLevel,
            "Aperture relative setter", "Aperture", &C::handle_post_aperture_relative),
        row("put_aperture_reset", "PUT", "/aperture/reset/{camera_position}", kCamera, kNoDto, kLevel,
            "Aperture reset", "Aperture", &C::handle_put_aperture_reset),
        row("get_engine", "GET", "/engine", kNone, kNoDto, kEnabled, "Engine state getter", "Engine",
            &C::handle_get_engine),
        row("get_battery", "GET", "/battery", kNone, kNoDto, kBattery, "Battery voltage and charge percentage",
            "Battery", &C::handle_get_battery),
        row("put_heartbeat", "PUT", "/heartbeat", kNone, kNoDto, kNoDto, "Heartbeat endpoint", "Heartbeat",
            &C::handle_put_heartbeat),
        row("get_cameras", "GET", "/cameras", kNone, kNoDto, kEnabled, "Camera getter", "Camera",
            &C::handle_get_cameras),
        row("put_cameras", "PUT", "/cameras", kNone, kEnabled, kEnabled, "Camera setter", "Camera",
            &C::handle_put_cameras),
        row("restart_cameras", "PUT", "/cameras/restart", kNone, kNoDto, kNoDto, "Camera restart", "Camera",
            &C::handle_restart_cameras),
        row("get_beacon", "GET", "/beacon", kNone, kNoDto, kEnabled, "Beacon getter", "Beacon",
            &C::handle_get_beacon),
        row("put_beacon", "PUT", "/beacon", kNone, kEnabled, kEnabled, "Beacon setter", "Beacon",
            &C::handle_put_beacon),
        row("get_focus", "GET", "/focus/{camera_position}", kCamera, kNoDto, kLevel, "Focus getter", "Focus",
            &C::handle_get_focus),
        row("put_focus_absolute", "PUT", "/focus/absolute/{camera_position}", kCamera, kLevel, kLevel,
            "Focus absolute setter", "Focus", &C::handle_put_focus_absolute),
        row("post_focus_relative", "POST", "/focus/relative/{camera_position}", kCamera, kLevelDelta, kLevel,
            "Focus relative setter", "Focus", &C::handle_post_focus_relative),
        row("put_focus_reset", "PUT", "/focus/reset/{camera_position}", kCamera, kNoDto, kLevel, "Focus reset",
            "Focus", &C::handle_put_focus_reset),
        row("get_ir_cut_filter", "GET", "/ir-cut-filter/{camera_position}", kCamera, kNoDto, kEnabled,
            "IR-Cut Filter getter", "Infrared", &C::handle_get_ir_cut_filter),
        row("put_ir_cut_filter", "PUT", "/ir-cut-filter/{camera_position}", kCamera, kEnabled, kEnabled,
            "IR-Cut Filter setter", "Infrared", &C::handle_put_ir_cut_filter),
        row("get_ir_light", "GET", "/ir-light/{ir_light_position}", kIrLight, kNoDto, kLevel, "IR-Light getter",
            "Infrared", &C::handle_get_ir_light),
        row("put_ir_light_absolute", "PUT", "/ir-light/absolute/{ir_light_position}", kIrLight, kLevel, kLevel,
            "IR-Light absolute setter", "Infrared", &C::handle_put_ir_light_absolute),
        row("post_ir_light_relative", "POST", "/ir-light/relative/{ir_light_position}", kIrLight, kLevelDelta,
            kLevel, "IR-Light relative setter", "Infrared", &C::handle_post_ir_light_relative),
        row("post_roof_force_reset", "POST", "/roof/force-reset", kNone, kNoDto, kNoDto, "Roof force reset", "Roof",
            &C::handle_post_roof_force_reset),
        row("get_server", "GET", "/server", kNone, kNoDto, kEnabled, "Server state getter", "Server",
            &C::handle_get_server),
        row("post_server_force_reset", "POST", "/server/force-reset", kNone, kNoDto, kNoDto, "Server force reset",
            "Server", &C::handle_post_server_force_reset),
        row("post_roof_shutdown", "POST", "/roof/shutdown", kNone, kNoDto, kNoDto, "Roof shutdown", "Roof",
            &C::handle_post_roof_shutdown),
        row("post_roof_force_shutdown", "POST", "/roof/force-shutdown", kNone, kNoDto, kNoDto,
            "Roof force shutdown", "Roof", &C::handle_post_roof_force_shutdown),
        row("get_zoom", "GET", "/zoom/{camera_position}", kCamera, kNoDto, kLevel, "Zoom level getter", "Zoom",
            &C::handle_get_zoom),
        row("put_zoom_absolute", "PUT", "/zoom/absolute/{camera_position}", kCamera, kLevel, kLevel,
            "Zoom absolute level setter", "Zoom", &C::handle_put_zoom_absolute),
        row("post_zoom_relative", "POST", "/zoom/relative/{camera_position}", kCamera, kLevelDelta, kLevel,
            "Zoom relative level setter", "Zoom", &C::handle_post_zoom_relative),
        row("put_zoom_reset", "PUT", "/zoom/reset/{camera_position}", kCamera, kNoDto, kLevel, "Zoom reset", "Zoom",
            &C::handle_put_zoom_reset),
    };
}

// Lens motors. Position reads take no lock; every request that moves a motor or switches the
// filter holds its camera's lock from its first call to its read-back.

HttpResponse ApiController::get_level(const Motor& motor, const HttpRequest& request) {
    // The path parameter is parsed before the rear-camera check, so that check sees a typed
    // position.
    const CameraPosition camera = request.path_as<CameraPosition>();
    // The refusal comes before the request id is parsed, so a rear-camera request with a malformed
    // id gets 404, not the id error.
    if (auto refused = check_rear_cameras_enabled(camera)) return std::move(*refused);
    const auto request_id = get_request_id(request);
    logger_.log_with_request_id(0, request_id, std::string(motor.get_log), camera_name(camera));
    // *lens_drv_ yields the driver object and .* applies the motor's read pointer to it. No lock
    // is taken for the read.
    return make_dto_response(200, OatppLevel{.level = (*lens_drv_.*motor.read)(camera)}, request_id);
}

// Example: with range 0..1000, current 300 and requested 700, the driver is asked to move by +400,
// and the reply reports the position read back afterwards.
HttpResponse ApiController::put_absolute(const Motor& motor, const HttpRequest& request) {
    const CameraPosition camera = request.path_as<CameraPosition>();
    if (auto refused = check_rear_cameras_enabled(camera)) return std::move(*refused);
    const auto request_id = get_request_id(request);
    const auto& body = request.body_as<OatppLevel>();
    // The member is checked before anything is logged, so a missing level leaves only the 400
    // reply.
    if (!body.level) return missing_member("level");
    const int level = *body.level;
    logger_.log_with_request_id(0, request_id, std::string(motor.absolute_log), camera_name(camera), level);
    const int pos_min = this->*motor.pos_min;
    const int pos_max = this->*motor.pos_max;
    // Checked before the lock is taken, so an out-of-range request never waits on a busy camera.
    if (level < pos_min || level > pos_max) {
        return HttpResponse::text(400, fmt::format(fmt::runtime(motor.range_text), pos_min, pos_max));
    }
    // Held across the read, the move and the read-back, so another request cannot move the motor
    // between the read and the move and leave the computed delta wrong.
    const auto lock = lock_for_action(camera_mutex(camera));
    const int current = (*lens_drv_.*motor.read)(camera);
    // The difference of two ints may not fit an int. For level 1000 and a current of -2147483000
    // it is clamped to 2147483647 instead of overflowing.
    const int delta = clamped_sum(level, -static_cast<std::int64_t>(current), kIntMin, kIntMax);
    // A refused move leaves the motor wherever the driver stopped it. The 510 text names the
    // camera for focus and zoom.
    if (!(*lens_drv_.*motor.move)(camera, delta)) {
        return HttpResponse::text(510, fmt::format(fmt::runtime(motor.move_failed), camera_name(camera)));
    }
    // Reports the position read from the driver, which may differ from the requested level.
    return make_dto_response(200, OatppLevel{.level = (*lens_drv_.*motor.read)(camera)}, request_id);
}

// No range check here: the delta goes to the driver unchanged, under the camera's lock, and the
// reply reports the position that results.
HttpResponse ApiController::post_relative(const Motor& motor, const HttpRequest& request) {
    const CameraPosition camera = request.path_as<CameraPosition>();
    if (auto refused = check_rear_cameras_enabled(camera)) return std::move(*refused);
    const auto request_id = get_request_id(request);
    const auto& body = request.body_as<OatppLevelDelta>();
    if (!body.level_delta) return missing_member("level_delta");
    const int level_delta = *body.level_delta;
    logger_.log_with_request_id(0, request_id, std::string(motor.relative_log), camera_name(camera), level_delta);
    const auto lock = lock_for_action(camera_mutex(camera));
    if (!(*lens_drv_.*motor.move)(camera, level_delta)) {
        return HttpResponse::text(510, fmt::format(fmt::runtime(motor.move_failed), camera_name(camera)));
    }
    return make_dto_response(200, OatppLevel{.level = (*lens_drv_.*motor.read)(camera)}, request_id);
}

// Reports the position the driver reads after the reset, not an assumed home value.
HttpResponse ApiController::put_reset(const Motor& motor, const HttpRequest& request) {
    const CameraPosition camera = request.path_as<CameraPosition>();
    if (auto refused = check_rear_cameras_enabled(camera)) return std::move(*refused);
    const auto request_id = get_request_id(request);
    logger_.log_with_request_id(0, request_id, std::string(motor.reset_log), camera_name(camera));
    const auto lock = lock_for_action(camera_mutex(camera));
    if (!(*lens_drv_.*motor.reset)(camera)) {
        return HttpResponse::text(510, fmt::format(fmt::runtime(motor.reset_failed), camera_name(camera)));
    }
    return make_dto_response(200, OatppLevel{.level = (*lens_drv_.*motor.read)(camera)}, request_id);
}

// Each route handler only picks the motor's record; the shared handlers do the rest.
HttpResponse ApiController::handle_get_aperture(const HttpRequest& request) { return get_level(kAperture, request); }
HttpResponse ApiController::handle_put_aperture_absolute(const HttpRequest& request) {
    return put_absolute(kAperture, request);
}
HttpResponse ApiController::handle_post_aperture_relative(const HttpRequest& request) {
    return post_relative(kAperture, request);
}
HttpResponse ApiController::handle_put_aperture_reset(const HttpRequest& request) {
    return put_reset(kAperture, request);
}

HttpResponse ApiController::handle_get_focus(const HttpRequest& request) { return get_level(kFocus, request); }
HttpResponse ApiController::handle_put_focus_absolute(const HttpRequest& request) {
    return put_absolute(kFocus, request);
}
HttpResponse ApiController::handle_post_focus_relative(const HttpRequest& request) {
    return post_relative(kFocus, request);
}
HttpResponse ApiController::handle_put_focus_reset(const HttpRequest& request) { return put_reset(kFocus, request); }

HttpResponse ApiController::handle_get_zoom(const HttpRequest& request) { return get_level(kZoom, request); }
HttpResponse ApiController::handle_put_zoom_absolute(const HttpRequest& request) {
    return put_absolute(kZoom, request);
}
HttpResponse ApiController::handle_post_zoom_relative(const HttpRequest& request) {
    return post_relative(kZoom, request);
}
HttpResponse ApiController::handle_put_zoom_reset(const HttpRequest& request) { return put_reset(kZoom, request); }

// Read without the camera's lock, like the motor positions.
HttpResponse ApiController::handle_get_ir_cut_filter(const HttpRequest& request) {
    const CameraPosition camera = request.path_as<CameraPosition>();
    if (auto refused = check_rear_cameras_enabled(camera)) return std::move(*refused);
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "get ir cut filter: camera_position=`{}`", camera_name(camera));
    return make_dto_response(200, OatppEnabled{.enabled = lens_drv_->ir_cut(camera)}, request_id);
}

HttpResponse ApiController::handle_put_ir_cut_filter(const HttpRequest& request) {
    const CameraPosition camera = request.path_as<CameraPosition>();
    if (auto refused = check_rear_cameras_enabled(camera)) return std::move(*refused);
    const auto request_id = get_request_id(request);
    // An absent or null member counts as false.
    const bool enabled = request.body_as<OatppEnabled>().enabled.value_or(false);
    logger_.debug_with_request_id(request_id, "put ir cut filter: camera_position=`{}`; enabled_request_body=`{}`",
                                  camera_name(camera), enabled);
    const auto lock = lock_for_action(camera_mutex(camera));
    // Both switching calls run under the camera's lock, as does the read-back below.
    const bool ok = enabled ? lens_drv_->ir_cut_on(camera) : lens_drv_->ir_cut_off(camera);
    // On failure the filter's state is not read back; the 510 text names the camera.
    if (!ok) return HttpResponse::text(510, fmt::format("IR-cut `{}` filter cannot be set", camera_name(camera)));
    // The reply reports the state read back from the driver, not the requested one.
    return make_dto_response(200, OatppEnabled{.enabled = lens_drv_->ir_cut(camera)}, request_id);
}

// IR lights: a change and its read-back hold the light's lock.

HttpResponse ApiController::handle_get_ir_light(const HttpRequest& request) {
    // IR lights have no rear-camera gate; a position other than FL or FR fails in get_ir_led().
    const IrLightPosition position = request.path_as<IrLightPosition>();
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "get ir light: ir_light_position=`{}`", ir_light_name(position));
    return make_dto_response(200, OatppLevel{.level = get_ir_led(position)->get_intensity()}, request_id);
}

HttpResponse ApiController::handle_put_ir_light_absolute(const HttpRequest& request) {
    const IrLightPosition position = request.path_as<IrLightPosition>();
    const auto request_id = get_request_id(request);
    const auto& body = request.body_as<OatppLevel>();
    if (!body.level) return missing_member("level");
    const int level = *body.level;
    logger_.debug_with_request_id(request_id, "put ir light absolute: ir_light_position=`{}`; absolute level=`{}`",
                                  ir_light_name(position), level);
    // The light is looked up before the range check, so an unknown position fails even when the
    // level is also out of range.
    const auto light = get_ir_led(position);
    // Bounds are 0..255, so the cast below keeps the value exactly.
    if (level < ir_light_min_ || level > ir_light_max_) {
        return HttpResponse::text(400, fmt::format("Given value out of range ({}-{})", ir_light_min_, ir_light_max_));
    }
    const auto lock = lock_for_action(ir_light_mutex(position));
    light->set_intensity(static_cast<std::uint8_t>(level));
    // The reply reports the intensity read back from the light.
    return make_dto_response(200, OatppLevel{.level = light->get_intensity()}, request_id);
}

HttpResponse ApiController::handle_post_ir_light_relative(const HttpRequest& request) {
    const IrLightPosition position = request.path_as<IrLightPosition>();
    const auto request_id = get_request_id(request);
    const auto& body = request.body_as<OatppLevelDelta>();
    if (!body.level_delta) return missing_member("level_delta");
    const int level_delta = *body.level_delta;
    logger_.debug_with_request_id(request_id, "post ir light relative: ir_light_position=`{}`; relative level=`{}`",
                                  ir_light_name(position), level_delta);
    const auto light = get_ir_led(position);
    const auto lock = lock_for_action(ir_light_mutex(position));
    // The read, the sum and the write share the lock, so two relative requests cannot both start
    // from the same intensity. For example, 250 + 20 clamps to 255 and 10 - 50 clamps to 0.
    const int target = clamped_sum(light->get_intensity(), level_delta, ir_light_min_, ir_light_max_);
    light->set_intensity(static_cast<std::uint8_t>(target));
    return make_dto_response(200, OatppLevel{.level = light->get_intensity()}, request_id);
}

// Beacon: the status file, not the device, answers the query; the switch and the stored value
// change together under the beacon's lock.

HttpResponse ApiController::handle_get_beacon(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "get beacon received");
    // Empty when the store holds no value; that gives 500 rather than a guessed state. The read
    // takes no lock.
    const auto active = state_->get<bool>("beacon.active");
    if (!active) return HttpResponse::text(500, "Beacon not initialized");
    return make_dto_response(200, OatppEnabled{.enabled = *active}, request_id);
}

HttpResponse ApiController::handle_put_beacon(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    // Kept as the optional, so the reply can echo the member exactly as the request sent it.
    const auto& requested = request.body_as<OatppEnabled>().enabled;
    const bool enabled = requested.value_or(false);
    logger_.debug_with_request_id(request_id, "put beacon: enabled=`{}`", enabled);
    {
        const auto lock = lock_for_action(beacon_mutex_);
        // The lamp is switched before the value is stored. If switching throws, nothing is stored
        // and the lock is released as the exception leaves.
        switch_beacon(enabled);
        try {
            state_->set("beacon.active", enabled);
        } catch (const std::exception&) {
            // The lamp follows the file again: back to the value last stored, off when none was. The
            // store's error stays the reply; the handle() wrapper logs it.
            const bool stored = state_->get<bool>("beacon.active").value_or(false);
            // The lamp is switched back only when the stored value differs from the requested one,
            // and a failure to switch back is logged without replacing the store's error.
            if (stored != enabled) {
                try {
                    switch_beacon(stored);
                } catch (const std::exception& error) {
                    logger_.error_with_request_id(request_id, "Cannot switch the beacon back to `{}`: {}", stored,
                                                  error.what());
                }
            }
            // The original store error propagates to handle(), which logs it and rethrows.
            throw;
        }
    }
    // The member as requested: null when the request's was absent or null.
    return make_dto_response(200, OatppEnabled{.enabled = requested}, request_id);
}

// Called only from put_beacon, while beacon_mutex_ is held.
void ApiController::switch_beacon(bool on) {
    if (on) {
        beacon_->on();
    } else {
        beacon_->off();
    }
}

// Cameras.

HttpResponse ApiController::handle_get_cameras(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "get cameras received");
    // Reports the camera power read from the device, not a stored value.
    return make_dto_response(200, OatppEnabled{.enabled = camera_power_->is_on()}, request_id);
}

// Takes no lock, so concurrent power requests are ordered only by the camera power object itself.
HttpResponse ApiController::handle_put_cameras(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    const bool enabled = request.body_as<OatppEnabled>().enabled.value_or(false);
    logger_.debug_with_request_id(request_id, "put cameras received: {}", enabled);
    // An absent or null member turns the cameras off.
    if (enabled) {
        camera_power_->on();
    } else {
        camera_power_->off();
    }
    return make_dto_response(200, OatppEnabled{.enabled = camera_power_->is_on()}, request_id);
}

HttpResponse ApiController::handle_restart_cameras(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "restart cameras received");
    // The reply carries no body and no request-id header.
    camera_power_->restart();
    return HttpResponse::empty(200);
}

// Battery and engine read their device before the request id.

HttpResponse ApiController::handle_get_battery(const HttpRequest& request) {
    // Example: with battery bounds 22..28, a voltage of 25 gives (25 - 22) / 6 = 0.5, and 30 gives
    // 1.33, clamped to 1. The battery_percentage member carries this 0–1 fraction; only the log
    // multiplies it by 100.
    const float voltage = spi_reader_->read().v28;
    const float fraction = std::clamp((voltage - battery_min_) / (battery_max_ - battery_min_), 0.0F, 1.0F);
    const OatppBattery battery{.battery_voltage = voltage, .battery_percentage = fraction};
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "battery get response: {}V, {}%", voltage, fraction * 100.0F);
    return make_dto_response(200, battery, request_id);
}

HttpResponse ApiController::handle_get_engine(const HttpRequest& request) {
    // Read before the request id, so a device failure is logged even when the id is malformed.
    const bool engine_on = power_manager_->is_engine_on();
    const OatppEnabled engine{.enabled = engine_on};
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "engine get response: {}", engine_on);
    return make_dto_response(200, engine, request_id);
}

// Heartbeat, server and roof. The scheduling replies are 200 whatever the power manager makes of them.

HttpResponse ApiController::handle_put_heartbeat(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "heartbeat received");
    // The reply is an empty 200 with no request-id header.
    heartbeat_listener_->heartbeat();
    return HttpResponse::empty(200);
}

HttpResponse ApiController::handle_get_server(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "get server");
    return make_dto_response(200, OatppEnabled{.enabled = power_manager_->is_server_on()}, request_id);
}

HttpResponse ApiController::handle_post_server_force_reset(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "post server force reset");
    // Returns 200 as soon as the call returns; any outcome of the scheduled action is not in the
    // reply.
    power_manager_->schedule_server_force_reset();
    return HttpResponse::empty(200);
}

HttpResponse ApiController::handle_post_roof_force_reset(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "post roof force reset");
    power_manager_->schedule_roof_force_reset();
    return HttpResponse::empty(200);
}

HttpResponse ApiController::handle_post_roof_shutdown(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "post roof shutdown");
    power_manager_->schedule_roof_shutdown();
    return HttpResponse::empty(200);
}

HttpResponse ApiController::handle_post_roof_force_shutdown(const HttpRequest& request) {
    const auto request_id = get_request_id(request);
    logger_.debug_with_request_id(request_id, "post roof force shutdown");
    power_manager_->schedule_roof_force_shutdown();
    return HttpResponse::empty(200);
}

}  // namespace vantaro::control_unit
