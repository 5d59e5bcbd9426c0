#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "api/content_mappers.hpp"
#include "api/dtos.hpp"
#include "api/endpoint.hpp"
#include "http/http_message.hpp"
#include "core/logger.hpp"
#include "core/names.hpp"
#include "core/state.hpp"
#include "hardware/beacon_base.hpp"
#include "hardware/camera_power_base.hpp"
#include "hardware/led_base.hpp"
#include "hardware/lens_drv_base.hpp"
#include "hardware/spi_reader.hpp"
#include "power/heartbeat_listener.hpp"
#include "power/power_manager.hpp"

namespace YAML {
class Node;
}

namespace vantaro::control_unit {

// The REST API's handlers over the devices and the power supervision. Every handler writes one
// debug record with the request id; only DTO replies echo "x-request-id".
class ApiController {
public:
    struct ApiControllerParams {
        std::shared_ptr<LensDrvBase> lens_drv;
        std::shared_ptr<gpio::SPIReaderBase> spi_reader;
        std::shared_ptr<PowerManager> power_manager;
        std::shared_ptr<HeartbeatListener> heartbeat_listener;
        std::shared_ptr<LedBase> led_left;    // IR light FL
        std::shared_ptr<LedBase> led_right;   // IR light FR
        std::shared_ptr<BeaconBase> beacon;
        std::shared_ptr<CameraPowerBase> camera_power;
        std::shared_ptr<State> state;
        const YAML::Node& config;  // read by the constructor only
        // The service's stop: once requested, a request that has not begun its device action does
        // not begin it and is answered 503 "Service is stopping".
        std::stop_token stop{};
    };

    using RequestId = std::optional<boost::uuids::uuid>;

    // Reads the lens ranges, the battery range (battery.max must exceed battery.min) and
    // camera.rear_cameras_enabled; a missing or unconvertible key is the YAML library's exception.
    ApiController(const ApiControllerParams& params, std::shared_ptr<const ContentMappers> mappers);
    ~ApiController();
    ApiController(const ApiController&) = delete;
    ApiController& operator=(const ApiController&) = delete;

    // The thirty endpoints in registration order. Handlers refer to this controller, which must
    // outlive every router they are added to.
    std::vector<Endpoint> endpoints();

    // Empty without an "x-request-id" header; any value that is not a UUID throws
    // std::runtime_error "invalid uuid string". The raw text is never logged or echoed.
    static RequestId get_request_id(const HttpRequest& request);
    // The DTO as JSON, with "x-request-id" in its canonical lower-case form when there is an id.
    HttpResponse make_dto_response(int status, const Dto& dto, const RequestId& request_id) const;
    // 404 "Rear cameras not enabled" for RL and RR while rear cameras are disabled.
    std::optional<HttpResponse> check_rear_cameras_enabled(const CameraPosition& camera_position) const;
    std::shared_ptr<LedBase> get_ir_led(const IrLightPosition& ir_light_position) const;

    // Lens endpoints.
    HttpResponse handle_get_aperture(const HttpRequest& request);
    HttpResponse handle_put_aperture_absolute(const HttpRequest& request);
    HttpResponse handle_post_aperture_relative(const HttpRequest& request);
    HttpResponse handle_put_aperture_reset(const HttpRequest& request);
    HttpResponse handle_get_focus(const HttpRequest& request);
    HttpResponse handle_put_focus_absolute(const HttpRequest& request);
    HttpResponse handle_post_focus_relative(const HttpRequest& request);
    HttpResponse handle_put_focus_reset(const HttpRequest& request);
    HttpResponse handle_get_zoom(const HttpRequest& request);
    HttpResponse handle_put_zoom_absolute(const HttpRequest& request);
    HttpResponse handle_post_zoom_relative(const HttpRequest& request);
    HttpResponse handle_put_zoom_reset(const HttpRequest& request);
    HttpResponse handle_get_ir_cut_filter(const HttpRequest& request);
    HttpResponse handle_put_ir_cut_filter(const HttpRequest& request);

    // Device and power endpoints.
    HttpResponse handle_get_ir_light(const HttpRequest& request);
    HttpResponse handle_put_ir_light_absolute(const HttpRequest& request);
    HttpResponse handle_post_ir_light_relative(const HttpRequest& request);
    HttpResponse handle_get_beacon(const HttpRequest& request);
    HttpResponse handle_put_beacon(const HttpRequest& request);
    HttpResponse handle_get_cameras(const HttpRequest& request);
    HttpResponse handle_put_cameras(const HttpRequest& request);
    HttpResponse handle_restart_cameras(const HttpRequest& request);
    HttpResponse handle_get_battery(const HttpRequest& request);
    HttpResponse handle_get_engine(const HttpRequest& request);
    HttpResponse handle_put_heartbeat(const HttpRequest& request);
    HttpResponse handle_get_server(const HttpRequest& request);
    HttpResponse handle_post_server_force_reset(const HttpRequest& request);
    HttpResponse handle_post_roof_force_reset(const HttpRequest& request);
    HttpResponse handle_post_roof_shutdown(const HttpRequest& request);
    HttpResponse handle_post_roof_force_shutdown(const HttpRequest& request);

private:
    using Handler = HttpResponse (ApiController::*)(const HttpRequest&);
    // Runs the handler; a request refused by the stop (ServiceStopping) becomes the framework's 503 reply.
    // Any other exception that leaves the handler, but a malformed request id, is logged at error level
    // with the request id and passed on.
    HttpResponse handle(Handler handler, const HttpRequest& request);
    void switch_beacon(bool on);
    // One lens motor as the absolute, relative and reset handlers see it.
    struct Motor;
    static const Motor kAperture;
    static const Motor kFocus;
    static const Motor kZoom;

    HttpResponse get_level(const Motor& motor, const HttpRequest& request);
    HttpResponse put_absolute(const Motor& motor, const HttpRequest& request);
    HttpResponse post_relative(const Motor& motor, const HttpRequest& request);
    HttpResponse put_reset(const Motor& motor, const HttpRequest& request);
    std::mutex& camera_mutex(CameraPosition camera_position);
    std::mutex& ir_light_mutex(IrLightPosition ir_light_position);
    // Takes a device's lock; throws ServiceStopping (released again) when the stop came meanwhile, so that
    // requests queued behind a long action do not begin theirs.
    std::unique_lock<std::mutex> lock_for_action(std::mutex& mutex) const;

    std::shared_ptr<const ContentMappers> mappers_;
    Logger logger_;
    std::shared_ptr<LensDrvBase> lens_drv_;
    std::shared_ptr<gpio::SPIReaderBase> spi_reader_;
    std::shared_ptr<PowerManager> power_manager_;
    std::shared_ptr<HeartbeatListener> heartbeat_listener_;
    std::shared_ptr<LedBase> led_left_;
    std::shared_ptr<LedBase> led_right_;
    std::shared_ptr<BeaconBase> beacon_;
    std::shared_ptr<CameraPowerBase> camera_power_;
    std::shared_ptr<State> state_;
    bool rear_cameras_enabled_ = false;
    int aperture_pos_min_ = 0;
    int aperture_pos_max_ = 0;
    int focus_pos_min_ = 0;
    int focus_pos_max_ = 0;
    int zoom_pos_min_ = 0;
    int zoom_pos_max_ = 0;
    int ir_light_min_ = 0;
    int ir_light_max_ = 255;
    float battery_min_ = 0;
    float battery_max_ = 0;

    // Each held across a handler's read, change and read-back, so that concurrent requests on one
    // camera, one light or the beacon take effect one after the other. Taken before any lock of
    // the devices and the status file.
    std::array<std::mutex, 5> camera_mutexes_;  // by CameraPosition
    std::array<std::mutex, 2> ir_light_mutexes_;  // by IrLightPosition
    std::mutex beacon_mutex_;  // the beacon and "beacon.active" together
    std::stop_token stop_;
};

}  // namespace vantaro::control_unit
