#include "sysproxy/memory_store.h"

#include "core/utf16.h"

namespace quillon {

namespace {

// A text read takes 512 UTF-16 units, the terminating NUL included.
constexpr std::size_t k_max_text_units = 511;

}  // namespace

class MemoryProxyStore::Session final : public ProxyValueSession {
public:
    explicit Session(std::shared_ptr<MemoryProxyStore> store) : store_(std::move(store)) {}

    std::optional<std::uint32_t> read_number(std::string_view name) override {
        auto value = store_->get(std::string(name));
        if (!value) return std::nullopt;
        if (const auto* n = std::get_if<std::uint32_t>(&*value)) return *n;
        return std::nullopt;
    }

    std::optional<std::string> read_text(std::string_view name) override {
        auto value = store_->get(std::string(name));
        if (!value) return std::nullopt;
        const auto* s = std::get_if<std::string>(&*value);
        // The length is taken before the cut at the NUL, so units behind a NUL count too: 511
        // units are read, 512 make the value absent.
        if (s == nullptr || utf16_length(*s) > k_max_text_units) return std::nullopt;
        // The registry text ends at its first NUL.
        return s->substr(0, s->find('\0'));
    }

    void write_number(std::string_view name, std::uint32_t value) override {
        store_->put(std::string(name), value);
    }

    void write_text(std::string_view name, std::string_view value) override {
        store_->put(std::string(name), std::string(value));
    }

    Status commit() override {
        std::lock_guard lock(store_->mutex_);
        if (store_->commit_error_) return Error::other(*store_->commit_error_);
        return {};
    }

private:
    std::shared_ptr<MemoryProxyStore> store_;
};

std::unique_ptr<ProxyValueSession> MemoryProxyStore::open() {
    {
        std::lock_guard lock(mutex_);
        // Counted before the check, so a refused open counts as well.
        ++opens_;
        if (!openable_) return nullptr;
    }
    // shared_from_this() needs a store already owned by a shared_ptr and throws std::bad_weak_ptr
    // otherwise. The session's share keeps the store alive until the session is destroyed.
    return std::make_unique<Session>(shared_from_this());
}

void MemoryProxyStore::announce() {
    std::lock_guard lock(mutex_);
    ++announcements_;
}

void MemoryProxyStore::set_openable(bool openable) {
    std::lock_guard lock(mutex_);
    openable_ = openable;
}

void MemoryProxyStore::set_commit_error(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    commit_error_ = std::move(text);
}

void MemoryProxyStore::put(const std::string& name, Value value) {
    std::lock_guard lock(mutex_);
    values_[name] = std::move(value);
}

void MemoryProxyStore::erase(const std::string& name) {
    std::lock_guard lock(mutex_);
    values_.erase(name);
}

std::optional<MemoryProxyStore::Value> MemoryProxyStore::get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    // A copy, so the caller can use it after the lock is released.
    return it->second;
}

std::map<std::string, MemoryProxyStore::Value> MemoryProxyStore::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

int MemoryProxyStore::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int MemoryProxyStore::announcements() const {
    std::lock_guard lock(mutex_);
    return announcements_;
}

}  // namespace quillon
