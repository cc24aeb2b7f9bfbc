#pragma once
// A proxy value store held in memory, for tests: it behaves like the Windows key as far as
// the save-and-restore logic can tell (typed values, a text read limited to 511 UTF-16
// units) and counts opens and announcements.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "sysproxy/value_store.h"

namespace quillon {

class MemoryProxyStore final : public ProxyValueStore, public std::enable_shared_from_this<MemoryProxyStore> {
public:
    using Value = std::variant<std::uint32_t, std::string>;

    std::unique_ptr<ProxyValueSession> open() override;
    void announce() override;

    // When false, open() fails, like a key that cannot be opened.
    void set_openable(bool openable);
    // When set, every session's commit fails with this text (the writes still land), like
    // settings that took only part of a change.
    void set_commit_error(std::optional<std::string> text);
    void put(const std::string& name, Value value);
    void erase(const std::string& name);
    std::optional<Value> get(const std::string& name) const;
    std::map<std::string, Value> values() const;
    int opens() const;
    int announcements() const;

private:
    class Session;

    mutable std::mutex mutex_;
    std::map<std::string, Value> values_;
    bool openable_ = true;
    std::optional<std::string> commit_error_;
    int opens_ = 0;
    int announcements_ = 0;
};

}  // namespace quillon
