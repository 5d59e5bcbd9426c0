#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "core/misc.hpp"

namespace vantaro::control_unit {

// Persistent key/value store: dotted keys nest JSON objects, every value is text.
// Each set rewrites the whole file through "<file>.temp", fsync and rename.
class State {
public:
    // Works on the normalised path. A missing directory is created and synced (sync_directory, which
    // also makes every replacement of the file durable) before the first value can be stored.
    explicit State(std::filesystem::path path, DirectorySync sync_directory = fsync_directory);
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    template <typename T>
    std::optional<T> get(const std::string& key) const;

    // Memory takes the new value only once the file has been replaced, so that after a failure both
    // still hold the old one. A failed directory sync after the replacement throws with both holding
    // the new value.
    template <typename T>
    void set(const std::string& key, T value);

private:
    std::filesystem::path path_;
    DirectorySync sync_directory_;
    mutable std::mutex mutex_;
    boost::property_tree::ptree tree_;
};

extern template std::optional<bool> State::get<bool>(const std::string&) const;
extern template std::optional<int> State::get<int>(const std::string&) const;
extern template void State::set<bool>(const std::string&, bool);
extern template void State::set<int>(const std::string&, int);

}  // namespace vantaro::control_unit
