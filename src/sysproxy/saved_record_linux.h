#pragma once
// The copies of the user's values and the marker (the ProxyTarn* values) where a desktop's
// settings have no place for them: "sysproxy.json" in the data folder, written through on
// every change, so that they survive a crash exactly like the registry values do. One record
// whichever desktop's settings the values came from.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

class SavedRecord {
public:
    SavedRecord();
    std::optional<std::uint32_t> number(std::string_view name) const;
    std::optional<std::string> text(std::string_view name) const;
    // Both write the whole record at once; false when the file could not be written.
    bool put(std::string_view name, std::uint32_t value);
    bool put(std::string_view name, std::string_view value);

private:
    bool store();

    std::filesystem::path path_;
    nlohmann::json values_;
};

}  // namespace quillon
