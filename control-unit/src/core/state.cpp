/*
 * Keeps a small key-value store as a JSON file through a Boost property tree. The constructor
 * normalises the path, creates missing parent directories durably, and loads the file if it
 * exists. get and set share one mutex and take dotted keys. set writes a changed copy to disk
 * first and swaps it into memory only once the file holds it.
 */
#include "core/state.hpp"

#include <locale>
#include <sstream>
#include <type_traits>

#include <boost/property_tree/json_parser.hpp>

#include "core/misc.hpp"

namespace vantaro::control_unit {

namespace pt = boost::property_tree;

State::State(std::filesystem::path path, DirectorySync sync_directory)
    : path_(path.lexically_normal()), sync_directory_(std::move(sync_directory)) {
    if (path_.has_parent_path()) {
        create_directories_durably(path_.parent_path(), sync_directory_);
    }
    if (std::filesystem::exists(path_)) {
        // Malformed JSON throws from the constructor. The global locale is used for parsing.
        pt::read_json(path_.string(), tree_, std::locale());
    }
}

template <typename T>
std::optional<T> State::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // A key such as "a.b" reaches the child "b" under "a".
    const auto node = tree_.get_child_optional(pt::ptree::path_type(key, '.'));
    if (!node) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, bool>) {
        // What set() writes, read without the stream machinery of the general translation.
        const auto& text = node->data();
        // set<bool> stores "true" or "false"; "1" and "0" are accepted as well.
        if (text == "true" || text == "1") return true;
        if (text == "false" || text == "0") return false;
    }
    // Text that cannot be converted gives nullopt rather than an exception.
    auto value = node->get_value_optional<T>();
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

template <typename T>
void State::set(const std::string& key, T value) {
    std::lock_guard lock(mutex_);
    // The copy keeps tree_ unchanged if the write fails before the rename.
    pt::ptree updated = tree_;
    updated.put(pt::ptree::path_type(key, '.'), value);
    std::ostringstream text;
    pt::write_json(text, updated, true);
    try {
        write_file_atomically(path_, text.str(), fsync_descriptor, sync_directory_);
    } catch (const DirectorySyncError&) {
        tree_ = std::move(updated);  // the file holds the new value already
        throw;
    }
    tree_ = std::move(updated);
}

template std::optional<bool> State::get<bool>(const std::string&) const;
template std::optional<int> State::get<int>(const std::string&) const;
template void State::set<bool>(const std::string&, bool);
template void State::set<int>(const std::string&, int);

}  // namespace vantaro::control_unit
