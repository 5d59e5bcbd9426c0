#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

namespace vantaro::control_unit {

// A configuration error that names its key: what() is "section.key: " followed by the cause's own words.
// It is one of the YAML library's exceptions, so that a caller tells configuration errors apart alike.
class ConfigError : public YAML::Exception {
public:
    ConfigError(const std::string& key_path, const std::string& words);
};

// The error a YAML exception raised while reading `key_path` amounts to: "missing" for a key that is not
// there, else the library's words with the position and, for a scalar, the value, for example
// "bad conversion at line 20, column 9 (value "eighty")". The value is looked up in `document`.
ConfigError config_error(const std::string& key_path, const YAML::Exception& error, const YAML::Node& document);

// The dotted path of the node at `mark` in `document` ("api.port", "ircut.pins.2"), or empty.
std::string key_path_at(const YAML::Node& document, const YAML::Mark& mark);

// config[section][key] converted to T with the library's typed conversion; a missing or unconvertible
// value is a ConfigError naming "section.key".
template <typename T>
T setting(const YAML::Node& config, const std::string& section, const std::string& key) {
    try {
        return config[section][key].template as<T>();
    } catch (const YAML::Exception& error) {
        throw config_error(section + "." + key, error, config);
    }
}

// Runs check (a range check of an already read value) and turns what it throws into a ConfigError
// naming the key, the check's own text kept.
template <typename Check>
void check_setting(const std::string& key_path, Check&& check) {
    try {
        check();
    } catch (const ConfigError&) {
        throw;
    } catch (const std::exception& error) {
        throw ConfigError(key_path, error.what());
    }
}

}  // namespace vantaro::control_unit
