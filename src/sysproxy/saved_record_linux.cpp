#include "sysproxy/saved_record_linux.h"

#include "core/data_dir.h"
#include "core/platform.h"

namespace quillon {

SavedRecord::SavedRecord() : path_(app_data_dir() / "sysproxy.json"), values_(nlohmann::json::object()) {
    auto text = platform::read_file(path_);
    if (!text.ok()) return;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) values_ = std::move(parsed);
}

std::optional<std::uint32_t> SavedRecord::number(std::string_view name) const {
    const auto it = values_.find(std::string(name));
    if (it == values_.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::string> SavedRecord::text(std::string_view name) const {
    const auto it = values_.find(std::string(name));
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool SavedRecord::put(std::string_view name, std::uint32_t value) {
    values_[std::string(name)] = value;
    return store();
}

bool SavedRecord::put(std::string_view name, std::string_view value) {
    values_[std::string(name)] = std::string(value);
    return store();
}

bool SavedRecord::store() { return platform::replace_file_atomically(path_, values_.dump(2) + "\n"); }

}  // namespace quillon
