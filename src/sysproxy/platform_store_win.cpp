// The per-user Internet Settings key, which WinINet, and through it most Windows programs,
// read their proxy from.
#include <windows.h>
#include <wininet.h>

#include <cstring>

#include "core/utf16.h"
#include "sysproxy/value_store.h"

namespace quillon {

namespace {

constexpr wchar_t k_key_path[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// A text read takes at most 512 UTF-16 units; larger data counts as absent.
constexpr DWORD k_text_buffer_bytes = 1024;

// Windows has a 16-bit wchar_t, so each UTF-16 unit becomes one wchar_t and surrogate pairs stay
// intact.
std::wstring wide_name(std::string_view name) {
    const std::u16string u = utf8_to_utf16(name);
    return {u.begin(), u.end()};
}

// Owns the open key and closes it when destroyed. Copying is deleted because two sessions with one
// handle would close it twice.
class RegistrySession final : public ProxyValueSession {
public:
    explicit RegistrySession(HKEY key) : key_(key) {}
    ~RegistrySession() override { ::RegCloseKey(key_); }
    RegistrySession(const RegistrySession&) = delete;
    RegistrySession& operator=(const RegistrySession&) = delete;

    std::optional<std::uint32_t> read_number(std::string_view name) override {
        // The stored type is not examined; shorter data leaves the upper bytes 0.
        unsigned char data[4] = {};
        DWORD type = 0;
        // Goes in as the buffer's capacity. Data longer than 4 bytes makes the query fail, so such
        // a value reads as absent rather than truncated.
        DWORD size = sizeof data;
        if (::RegQueryValueExW(key_, wide_name(name).c_str(), nullptr, &type, data, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, data, sizeof value);
        return value;
    }

    std::optional<std::string> read_text(std::string_view name) override {
        char16_t data[k_text_buffer_bytes / 2] = {};
        DWORD type = 0;
        DWORD size = k_text_buffer_bytes;
        // The size is in bytes, both in and out. Types other than REG_SZ, REG_EXPAND_SZ among
        // them, count as absent.
        if (::RegQueryValueExW(key_, wide_name(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data),
                               &size) != ERROR_SUCCESS ||
            type != REG_SZ) {
            return std::nullopt;
        }
        // The registry does not guarantee a stored NUL, so the length comes from the bytes read:
        // "abcd" with its NUL is 10 bytes, thus 5 units, and the next line cuts it to 4. Without a
        // NUL, find() gives npos and the whole text stays.
        std::u16string_view text(data, size / 2);
        text = text.substr(0, text.find(u'\0'));
        return utf16_to_utf8_lossy(text);
    }

    void write_number(std::string_view name, std::uint32_t value) override {
        ::RegSetValueExW(key_, wide_name(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
    }

    // c_str() supplies the NUL that the byte count adds: "abc" is stored as 2 * (3 + 1) = 8 bytes.
    void write_text(std::string_view name, std::string_view value) override {
        // The stored length includes the terminating NUL, as readers of this key expect.
        const std::u16string text = utf8_to_utf16(value);
        ::RegSetValueExW(key_, wide_name(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(2 * (text.size() + 1)));
    }

private:
    HKEY key_;
};

class RegistryProxyStore final : public ProxyValueStore {
public:
    std::unique_ptr<ProxyValueSession> open() override {
        HKEY key = nullptr;
        // Opens the key but does not create it, so a missing key gives null like any other
        // failure. The rights cover just reading and writing values.
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, k_key_path, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
            ERROR_SUCCESS) {
            return nullptr;
        }
        // From here the session owns the handle and closes it.
        return std::make_unique<RegistrySession>(key);
    }

    void announce() override {
        ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
        ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    }
};

}  // namespace

std::shared_ptr<ProxyValueStore> make_platform_proxy_store() { return std::make_shared<RegistryProxyStore>(); }

}  // namespace quillon
