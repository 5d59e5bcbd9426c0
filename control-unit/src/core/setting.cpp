#include "core/setting.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace vantaro::control_unit {

namespace {

bool same_place(const YAML::Mark& a, const YAML::Mark& b) { return a.line == b.line && a.column == b.column; }

// Depth first through maps and sequences; a path part is a map key or a sequence index.
bool find_path(const YAML::Node& node, const YAML::Mark& mark, std::string& path) {
    const auto descend = [&](const YAML::Node& child, const std::string& part) {
        const auto length = path.size();
        path += path.empty() ? part : "." + part;
        if (same_place(child.Mark(), mark) || find_path(child, mark, path)) return true;
        path.resize(length);
        return false;
    };
    if (node.IsMap()) {
        for (const auto& entry : node) {
            if (entry.first.IsScalar() && descend(entry.second, entry.first.Scalar())) return true;
        }
    } else if (node.IsSequence()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
            if (descend(node[i], std::to_string(i))) return true;
        }
    }
    return false;
}

// The text of the scalar at `mark` in `node`, searched as find_path does.
std::optional<std::string> scalar_at(const YAML::Node& node, const YAML::Mark& mark) {
    if (node.IsScalar()) return same_place(node.Mark(), mark) ? std::optional(node.Scalar()) : std::nullopt;
    if (!node.IsMap() && !node.IsSequence()) return std::nullopt;
    for (const auto& entry : node) {
        // A map's entries carry key and value; a sequence's entries are the elements themselves.
        if (auto found = scalar_at(node.IsMap() ? entry.second : YAML::Node(entry), mark)) return found;
    }
    return std::nullopt;
}

}  // namespace

ConfigError::ConfigError(const std::string& key_path, const std::string& words)
    : YAML::Exception(YAML::Mark::null_mark(), key_path + ": " + words) {}

ConfigError config_error(const std::string& key_path, const YAML::Exception& error, const YAML::Node& document) {
    if (const auto* config = dynamic_cast<const ConfigError*>(&error)) return *config;
    // The library names only the first key it did not find; the caller knows the whole path.
    if (dynamic_cast<const YAML::InvalidNode*>(&error) != nullptr) return ConfigError(key_path, "missing");
    if (error.mark.is_null()) return ConfigError(key_path, error.msg);
    std::string words = fmt::format("{} at line {}, column {}", error.msg, error.mark.line + 1, error.mark.column + 1);
    if (const auto value = scalar_at(document, error.mark)) words += fmt::format(" (value {:?})", *value);
    return ConfigError(key_path, words);
}

std::string key_path_at(const YAML::Node& document, const YAML::Mark& mark) {
    std::string path;
    if (mark.is_null() || !find_path(document, mark, path)) return {};
    return path;
}

}  // namespace vantaro::control_unit
