/*
 * Checks gpio::SPIReader against a fake GPIO daemon. Construction reads the spi_sensor settings
 * from YAML, loads a tab-separated table of temperatures by resistance key, and opens the SPI
 * channel. Destruction closes the channel and logs a failed close. Each read waits for the GPIO
 * lock and makes one three-byte transfer for each of eight channels. It turns the raw counts, 0 to
 * 4095, into two temperatures, two brightness values and three voltages. Failures at open,
 * transfer and table parsing end in exceptions, and MockSPIReader returns noisy values around
 * fixed base values.
 */
#include "hardware/spi_reader.hpp"

#include <chrono>
#include <future>
#include <ios>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "hardware/mock_gpio.hpp"
#include "hardware/mock_spi_reader.hpp"
#include "hardware/pins.hpp"
#include "support/gpio_daemon.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;
using testing::failure_text;
using testing::GpioDaemonTest;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

// Resistance keys 100, 250, 500, 1000, 1100 and 2000, in no particular order.
constexpr const char* kTable = "25\t1000\n-40\t100\n10\t250\n0\t500\n30\t1100\n50\t2000\n";

class SPIReaderTest : public GpioDaemonTest {
protected:
    // The table is read when a reader is constructed, so the file must exist before any test
    // builds one.
    SPIReaderTest() { write_file(table_path, kTable); }

    YAML::Node config(const std::string& channel = "1") const {
        return YAML::Load("spi_sensor:\n  channel: " + channel + "\n  baud_rate: 500000\n  mode: 3\n" +
                          "  temp_conv_table_file_path: \"" + table_path.string() + "\"\n");
    }

    // Clearing the calls after construction leaves only those of read for the test to check.
    std::unique_ptr<gpio::SPIReader> make_reader() {
        auto reader = std::make_unique<gpio::SPIReader>(gpio, config());
        fake.clear_calls();
        return reader;
    }

    TempDir dir;
    // Declared after dir because members are initialized in declaration order and this path is
    // built from dir.
    std::filesystem::path table_path = dir / "table.tsv";
};

TEST_F(SPIReaderTest, OpensTheConverterWithTheSettingsAndClosesIt) {
    {
        auto reader = std::make_unique<gpio::SPIReader>(gpio, config());
        const auto opened = fake.calls(testing::kSpio);
        ASSERT_EQ(opened.size(), 1U);
        // The open's first parameter is the channel from the settings; the second is the baud
        // rate.
        EXPECT_EQ(opened[0].p1, 1U);
        EXPECT_EQ(opened[0].p2, 500000U);
        EXPECT_THAT(opened[0].ext, ElementsAre(3, 0, 0, 0));  // the flags word, little-endian
        EXPECT_EQ(fake.open_spi_handles().size(), 1U);
    }
    EXPECT_TRUE(fake.open_spi_handles().empty());
}

TEST_F(SPIReaderTest, AnyNegativeOpenResultIsAFailure) {
    for (const int result : {-73, -2, -2001}) {
        fake.script(testing::kSpio, result);
        EXPECT_THAT([&] { gpio::SPIReader(gpio, config()); },
                    ThrowsMessage<gpio::GPIOError>(failure_text("Cannot open SPI", result)));
    }
    EXPECT_TRUE(fake.calls(testing::kSpic).empty());
}

TEST_F(SPIReaderTest, MissingSettingIsRefusedBeforeOpening) {
    // baud_rate is missing, and the settings are read before the daemon is asked anything, so no
    // call at all is recorded.
    EXPECT_THROW(gpio::SPIReader(gpio, YAML::Load("spi_sensor:\n  channel: 1\n  mode: 3\n")), YAML::Exception);
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SPIReaderTest, ReadsEightChannelsIntoTheRecord) {
    // The expected record uses channel 0 for v5, 1 for v12, 2 for both temp_right and v28, 3 for
    // bright_right, 4 for temp_left and 5 for bright_left. Channels 6 and 7 are transferred but
    // feed no field checked here.
    const unsigned raw[8] = {4095, 1000, 2048, 3, 819, 4000, 7, 8};
    for (unsigned c = 0; c < 8; ++c) fake.set_channel(c, raw[c]);
    auto reader = make_reader();

    const auto reading = reader->read();
    EXPECT_FLOAT_EQ(reading.temp_left, 10.0F);    // channel 4
    EXPECT_FLOAT_EQ(reading.temp_right, 30.0F);   // channel 2
    // Brightness is the raw count as it stands, with no scaling.
    EXPECT_FLOAT_EQ(reading.bright_left, 4000.0F);
    EXPECT_FLOAT_EQ(reading.bright_right, 3.0F);
    EXPECT_FLOAT_EQ(reading.v5, 10.0F);
    // v12 is the raw count times 0.004356, so 1000 × 0.004356 = 4.356; v28 uses 0.0076 the same
    // way, so 2048 × 0.0076 = 15.5648.
    EXPECT_NEAR(reading.v12, 4.356F, 1e-5);
    EXPECT_NEAR(reading.v28, 15.5648F, 1e-4);     // channel 2 again

    const auto transfers = fake.calls(testing::kSpix);
    ASSERT_EQ(transfers.size(), 8U);
    // One transfer per channel, in channel order, each on the single open handle.
    const std::vector<std::uint8_t> expected[8] = {
        {0x06, 0x00, 0x00}, {0x06, 0x40, 0x00}, {0x06, 0x80, 0x00}, {0x06, 0xC0, 0x00},
        {0x07, 0x00, 0x00}, {0x07, 0x40, 0x00}, {0x07, 0x80, 0x00}, {0x07, 0xC0, 0x00},
    };
    for (unsigned c = 0; c < 8; ++c) {
        EXPECT_EQ(transfers[c].ext, expected[c]) << "channel " << c;
        EXPECT_EQ(transfers[c].p1, *fake.open_spi_handles().begin());
    }
}

TEST_F(SPIReaderTest, Conversions) {
    // From the rows, v5 = raw × 10 / 4095, and the noted R equals 1000 × raw / (4095 − raw); for
    // example, 819 gives 819000 / 3276 = 250. A temperature is the table value at the smallest key
    // not below R, so R 250.4 takes key 500 and gives 0. Above the largest key, 2000, its value 50
    // holds, while raw 0 and 4095 both give −273.15.
    struct Case { unsigned raw; float temperature, v5, v12, v28; };
    const Case cases[] = {
        {0, -273.15F, 0.0F, 0.0F, 0.0F},
        {1, -40.0F, 0.002442F, 0.004356F, 0.0076F},       // R 0.244, below the smallest key
        {819, 10.0F, 2.0F, 3.567564F, 6.2244F},           // R exactly 250
        {820, 0.0F, 2.002442F, 3.57192F, 6.232F},         // R 250.4: the next key up, no interpolation
        {2048, 30.0F, 5.001221F, 8.921088F, 15.5648F},    // R 1000.49
        {3684, 50.0F, 8.996337F, 16.047504F, 27.9984F},   // above the largest key
        {4094, 50.0F, 9.997558F, 17.833464F, 31.1144F},
        {4095, -273.15F, 10.0F, 17.83782F, 31.122F},      // received as 0xFF 0xFF 0xFF
    };
    auto reader = make_reader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // These four channels feed v5, v12, temp_right with v28, and temp_left, so one raw value
        // drives every checked field.
        for (const unsigned channel : {0U, 1U, 2U, 4U}) fake.set_channel(channel, c.raw);
        const auto reading = reader->read();
        EXPECT_FLOAT_EQ(reading.temp_left, c.temperature);
        EXPECT_FLOAT_EQ(reading.temp_right, c.temperature);
        EXPECT_NEAR(reading.v5, c.v5, 1e-5);
        EXPECT_NEAR(reading.v12, c.v12, 1e-5);
        EXPECT_NEAR(reading.v28, c.v28, 1e-4);
    }
}

TEST_F(SPIReaderTest, TransferFailuresEndTheReadingWithTheLockFree) {
    struct Case { int result; std::string message; };
    const Case cases[] = {
        {-25, failure_text("spi_xfer failed", -25)},
        {-84, failure_text("spi_xfer failed", -84)},
        {-89, failure_text("spi_xfer failed", -89)},
        {2, "spi_xfer transferred 2 != 3 values"},
        {-2001, "spi_xfer transferred -2001 != 3 values"},
    };
    auto reader = make_reader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        fake.script(testing::kSpix, c.result);
        EXPECT_THAT([&] { reader->read(); }, ThrowsMessage<gpio::GPIOError>(c.message));
        // Each failure leaves the GPIO lock free, and the read after the loop shows the reader
        // still works.
        EXPECT_TRUE(gpio_lock_is_free());
        fake.clear_script(testing::kSpix);
    }
    fake.set_channel(3, 77);
    EXPECT_FLOAT_EQ(reader->read().bright_right, 77.0F);
}

TEST_F(SPIReaderTest, ReadingWaitsForTheGpioLock) {
    auto reader = make_reader();
    std::future<gpio::SPIReading> reading;
    {
        auto held = gpio->lock();
        reading = std::async(std::launch::async, [&] { return reader->read(); });
        // While the test holds the lock, the read must still be waiting after 30 ms, with no
        // transfer made.
        EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
        EXPECT_TRUE(fake.calls(testing::kSpix).empty());
    }
    // Leaving the scope releases the lock, and the read then makes all eight transfers.
    reading.get();
    EXPECT_EQ(fake.calls(testing::kSpix).size(), 8U);
}

TEST_F(SPIReaderTest, FailedCloseIsLogged) {
    LogCapture capture;
    auto reader = make_reader();
    fake.script(testing::kSpic, -25);
    // Destroying the reader runs the close; the close's failure is logged at error level, not
    // thrown.
    reader.reset();
    const auto records = testing::log_records(capture);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].module, "SPIReader");
    EXPECT_EQ(records[0].message, failure_text("Cannot close SPI", -25));
}

TEST_F(SPIReaderTest, TableFile) {
    struct Case {
        const char* name;
        std::string content;
        std::string outcome;      // the temperature read at R 1000.49, or the failure
        bool logged = false;      // whether the line is logged at critical
    };
    // Each content is read at R 1000.49 (channel 4 at 2048), so the outcome is the value at the
    // smallest key at or above 1000.49. That key is 10000 in the first row, 1500 in the third and
    // 1200 in the fifth. Where two lines share a key, the later line wins.
    const Case cases[] = {
        {"trailing TAB", "25\t10000\t\n", "25"},
        {"later line replaces", "10\t1100\n20\t1100\n", "20"},
        {"white space and blank lines between entries", "30\t2000\n\n   \t 40\t1500\n\n", "40"},
        {"no line end after the last line", "5\t3000", "5"},
        {"carriage returns", "7\t900\r\n8\t1200\r\n", "8"},
        {"blank instead of TAB", "25 10000\n", "runtime_error: Wrong input format: 25 10000"},
        {"two TABs", "25\t\t10000\n", "runtime_error: Wrong input format: 10000"},
        {"three fields", "25\t1000\tx\n", "runtime_error: Wrong input format: x"},
        {"empty first line", "\n25\t1000\n", "runtime_error: Wrong input format: "},
        {"empty file", "", "stream failure"},
        {"no number", "abc\t1000\n", "invalid_argument"},
        {"out of range", "25\t1e50\n", "out_of_range", true},
        {"not a number", "nan\t1000\n", "out_of_range", true},
        {"infinite", "25\tinf\n", "out_of_range", true},
    };
    fake.set_channel(4, 2048);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(table_path, c.content);
        LogCapture capture;
        std::string outcome;
        try {
            outcome = fmt::format("{}", gpio::SPIReader(gpio, config()).read().temp_left);
        } catch (const std::ios_base::failure&) {
            outcome = "stream failure";
        } catch (const std::out_of_range&) {
            outcome = "out_of_range";
        } catch (const std::invalid_argument&) {
            outcome = "invalid_argument";
        } catch (const std::runtime_error& error) {
            outcome = std::string("runtime_error: ") + error.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        const auto critical = testing::log_messages(capture, "SPIReader");
        if (c.logged) {
            // The logged text is the first line up to its line end.
            const auto line = c.content.substr(0, c.content.find('\n'));
            EXPECT_THAT(critical, ElementsAre("Invalid data format: `" + line + "`"));
        } else {
            EXPECT_TRUE(critical.empty());
        }
        EXPECT_TRUE(fake.open_spi_handles().empty());  // a refused table gives the handle back
    }

    std::filesystem::remove(table_path);
    EXPECT_THAT([&] { gpio::SPIReader(gpio, config()); },
                ThrowsMessage<std::runtime_error>("Unable to open `" + table_path.string() + "`."));
}

TEST(MockSPIReader, BaseValuesWithNoise) {
    LogCapture capture;
    gpio::MockSPIReader reader(std::make_shared<gpio::MockGPIO>(), YAML::Node());
    const gpio::SPIReading base{25.0F, 24.5F, 512.0F, 498.0F, 5.1F, 13.8F, 28.0F};
    // The allowed distance from each base value, field by field, in the order that fields returns
    // them.
    const float spread[7] = {0.5F, 0.5F, 10.0F, 10.0F, 0.1F, 0.2F, 0.3F};
    const auto fields = [](const gpio::SPIReading& r) {
        return std::vector<float>{r.temp_left, r.temp_right, r.bright_left, r.bright_right, r.v5, r.v12, r.v28};
    };
    std::set<float> seen;
    constexpr int kReads = 50;
    for (int i = 0; i < kReads; ++i) {
        const auto values = fields(reader.read());
        for (std::size_t f = 0; f < values.size(); ++f) {
            EXPECT_GE(values[f], fields(base)[f] - spread[f]) << f;
            EXPECT_LE(values[f], fields(base)[f] + spread[f]) << f;
        }
        // Collecting temp_left shows the noise: fifty identical reads would leave a single value.
        seen.insert(values[0]);
    }
    EXPECT_GT(seen.size(), 1U);

    std::vector<testing::LogRecord> records;
    for (const auto& record : testing::log_records(capture)) {
        if (record.module == "MockSPIReader") records.push_back(record);
    }
    ASSERT_EQ(records.size(), kReads + 1U);
    EXPECT_EQ(records[0].message, "MockSPIReader initialized");
    EXPECT_EQ(records[0].level, spdlog::level::info);
    for (int i = 1; i <= kReads; ++i) {
        EXPECT_EQ(records[i].level, spdlog::level::debug);
        // Each debug line carries the base values, not the noisy values that read returned.
        EXPECT_EQ(records[i].message,
                  "MOCK: SPIReader::read() -> temp_left=25.0°C, temp_right=24.5°C, bright_left=512.0, "
                  "bright_right=498.0, v5=5.1V, v12=13.8V, v28=28.0V");
    }
}

}  // namespace
}  // namespace vantaro::control_unit
