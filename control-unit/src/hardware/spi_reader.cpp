#include "hardware/spi_reader.hpp"

#include <array>
#include <cmath>
#include <istream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pigpiod_if2.h>
#include <yaml-cpp/yaml.h>

#include "core/misc.hpp"
#include "core/setting.hpp"
#include "hardware/pins.hpp"

namespace vantaro::control_unit::gpio {

namespace {

// An empty line gives no field; a TAB at the end of the line starts none either.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) fields.push_back(std::move(field));
    return fields;
}

}  // namespace

SPIReader::SPIReader(std::shared_ptr<GPIOBase> gpio, const YAML::Node& config)
    : logger_("SPIReader"),
      gpio_(std::move(gpio)),
      channels_(8),
      bits_(12),
      channel_(setting<int>(config, "spi_sensor", "channel")),
      baud_rate_(setting<int>(config, "spi_sensor", "baud_rate")),
      mode_(setting<int>(config, "spi_sensor", "mode")) {
    {
        auto held = gpio_->lock();
        // The settings' bits are passed to the daemon unchanged.
        spi_handle_ = spi_open(gpio_->gpio_id(), static_cast<unsigned>(channel_), static_cast<unsigned>(baud_rate_),
                               static_cast<unsigned>(mode_));
        if (spi_handle_ < 0) throw detail::failure("Cannot open SPI", spi_handle_);
    }
    try {
        conv_table_temperature_ =
            read_conv_table(setting<std::string>(config, "spi_sensor", "temp_conv_table_file_path"));
    } catch (...) {
        // The destructor will not run: give the daemon its handle back.
        auto held = gpio_->lock();
        spi_close(gpio_->gpio_id(), static_cast<unsigned>(spi_handle_));
        throw;
    }
}

SPIReader::~SPIReader() {
    auto held = gpio_->lock();
    const int result = spi_close(gpio_->gpio_id(), static_cast<unsigned>(spi_handle_));
    if (result != 0) {
        logger_.error("Cannot close SPI: {} ('{}')", result, detail::error_text(result));
    }
}

SPIReading SPIReader::read() {
    std::array<int, 8> raw;
    raw.fill(-1);
    {
        // No other GPIO or SPI call may run between the transfers of one reading.
        auto held = gpio_->lock();
        for (unsigned c = 0; c < channels_; ++c) {
            // Start bit, single-ended bit, then the three channel bits.
            std::array<char, 3> transmit{static_cast<char>(0x06 | ((c >> 2) & 1)), static_cast<char>((c & 3) << 6), 0};
            std::array<char, 3> receive{};
            const int result = spi_xfer(gpio_->gpio_id(), static_cast<unsigned>(spi_handle_), transmit.data(),
                                        receive.data(), 3);
            if (result == PI_BAD_HANDLE || result == PI_BAD_SPI_COUNT || result == PI_SPI_XFER_FAILED) {
                throw detail::failure("spi_xfer failed", result);
            }
            if (result != 3) {
                throw GPIOError(fmt::format("spi_xfer transferred {} != 3 values", result));
            }
            const auto high = static_cast<unsigned char>(receive[1]);
            const auto low = static_cast<unsigned char>(receive[2]);
            raw[c] = static_cast<int>((((high << 8) & 0x0F00) | low) >> (12 - bits_));
        }
    }
    return SPIReading{
        convert_temperature(raw[4]), convert_temperature(raw[2]), convert_brightness(raw[5]),
        convert_brightness(raw[3]),  convert_v5(raw[0]),          convert_v12(raw[1]),
        convert_v28(raw[2]),
    };
}

float SPIReader::convert_temperature(int raw) {
    if (raw >= full_scale() || raw <= 0) return -273.15F;
    const auto value = static_cast<double>(static_cast<float>(raw));
    const auto resistance = static_cast<float>(1000.0 * value / (full_scale() - value));
    // No interpolation: a resistance between two entries takes the upper entry's temperature.
    const auto found = conv_table_temperature_.lower_bound(resistance);
    return found == conv_table_temperature_.end() ? std::prev(found)->second : found->second;
}

float SPIReader::convert_brightness(int raw) { return static_cast<float>(raw); }

float SPIReader::convert_v5(int raw) { return static_cast<float>(raw * 2.0 * 5.0 / full_scale()); }

float SPIReader::convert_v12(int raw) { return static_cast<float>(raw) * 0.004356F; }

float SPIReader::convert_v28(int raw) { return static_cast<float>(raw) * 0.0076F; }

std::map<float, float> SPIReader::read_conv_table(const std::filesystem::path& path) {
    auto in = open_input_file(path);
    std::map<float, float> table;
    // The first read of an empty file fails, so a loaded table is never empty.
    do {
        std::string line;
        std::getline(in, line);
        const auto fields = split_tabs(line);
        if (fields.size() != 2) {
            throw std::runtime_error(fmt::format("Wrong input format: {}", fields.empty() ? "" : fields.back()));
        }
        float temperature = 0;
        float resistance = 0;
        try {
            temperature = std::stof(fields[0]);
            resistance = std::stof(fields[1]);
            // "nan" and "inf" parse too; neither makes a usable table entry.
            if (!std::isfinite(temperature) || !std::isfinite(resistance)) throw std::out_of_range("stof");
        } catch (const std::out_of_range&) {
            logger_.critical("Invalid data format: `{}`", line);
            throw;
        }
        table[resistance] = temperature;
        // A last line without a line end has already reached the end of the file.
        if (!in.eof()) in >> std::ws;
    } while (!in.eof());
    return table;
}

}  // namespace vantaro::control_unit::gpio
