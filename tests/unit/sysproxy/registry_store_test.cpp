// Saving, pointing and restoring the proxy values in the real per-user Internet Settings key
// (Windows, or wine's registry). Values are read back twice: with the registry API, for the
// exact types and byte lengths, and with the system's own `reg query`, for what another
// program sees.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sysproxy/sysproxy.h"

namespace quillon {
namespace {

constexpr wchar_t k_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char* const k_names[] = {"ProxyEnable",         "ProxyServer",           "ProxyOverride", "ProxyTarnPrevEnable",
                               "ProxyTarnPrevServer", "ProxyTarnPrevOverride", "ProxyTarnSaved"};

std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

struct Raw {
    DWORD type = 0;
    std::vector<BYTE> bytes;
};

class Key {
public:
    Key() {
        EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, k_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    ~Key() { ::RegCloseKey(key_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    void put(const std::string& name, DWORD value) {
        ::RegSetValueExW(key_, wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    }
    void put(const std::string& name, const std::wstring& text) {
        ::RegSetValueExW(key_, wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(2 * (text.size() + 1)));
    }
    void erase(const std::string& name) { ::RegDeleteValueW(key_, wide(name).c_str()); }
    std::optional<Raw> raw(const std::string& name) {
        Raw r;
        r.bytes.resize(8192);
        DWORD size = static_cast<DWORD>(r.bytes.size());
        if (::RegQueryValueExW(key_, wide(name).c_str(), nullptr, &r.type, r.bytes.data(), &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        r.bytes.resize(size);
        return r;
    }
    // A REG_SZ as written by a careful writer: the UTF-16 text and one NUL, nothing more.
    std::optional<std::wstring> text(const std::string& name) {
        auto r = raw(name);
        if (!r || r->type != REG_SZ) return std::nullopt;
        EXPECT_TRUE(r->bytes.size() >= 2 && r->bytes.size() % 2 == 0) << name;
        std::wstring t(r->bytes.size() / 2, L'\0');
        std::memcpy(t.data(), r->bytes.data(), r->bytes.size());
        EXPECT_EQ(t.back(), L'\0') << name << ": the stored length must include the NUL";
        t.pop_back();
        EXPECT_EQ(t.find(L'\0'), std::wstring::npos) << name;
        return t;
    }

private:
    HKEY key_ = nullptr;
};

// Our seven values as `reg query` prints them: name -> "TYPE DATA".
using Listing = std::map<std::string, std::string>;

Listing reg_query() {
    std::string out;
    FILE* pipe = ::_wpopen(L"reg query \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\"", L"r");
    if (pipe == nullptr) return {{"error", "reg query did not start"}};
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::_pclose(pipe);
    Listing listing;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        std::string name, type, data;
        if (!(fields >> name >> type)) continue;
        std::getline(fields, data);
        data.erase(0, data.find_first_not_of(' '));
        for (const char* ours : k_names) {
            if (name == ours) listing[name] = type + " " + data;
        }
    }
    return listing;
}

const std::string k_bypass{k_proxy_bypass_list};
std::string dword(int v) { return "REG_DWORD 0x" + std::to_string(v); }
std::string sz(const std::string& s) { return "REG_SZ " + s; }

class RegistryProxy : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        proxy_applied = false;
        install_proxy_store(make_platform_proxy_store());
    }
    void TearDown() override {
        proxy_applied = false;
        install_proxy_store(nullptr);
        clear();
    }
    void clear() {
        for (const char* name : k_names) key.erase(name);
    }

    Key key;
};

TEST_F(RegistryProxy, UserWithoutProxyGetsOursAndThenProxyOff) {
    key.put("ProxyEnable", 0);
    set_system_proxy(50123);
    EXPECT_TRUE(proxy_applied);
    EXPECT_EQ(reg_query(), (Listing{{"ProxyEnable", dword(1)},
                                    {"ProxyServer", sz("127.0.0.1:50123")},
                                    {"ProxyOverride", sz(k_bypass)},
                                    {"ProxyTarnPrevEnable", dword(0)},
                                    {"ProxyTarnSaved", dword(1)}}));
    // Types and lengths as other programs read them: REG_SZ with its NUL counted, REG_DWORD of 4 bytes.
    EXPECT_EQ(key.text("ProxyServer"), L"127.0.0.1:50123");
    EXPECT_EQ(key.raw("ProxyServer")->bytes.size(), 2u * (15 + 1));
    EXPECT_EQ(key.raw("ProxyEnable")->type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(key.raw("ProxyEnable")->bytes.size(), 4u);

    restore_system_proxy();
    EXPECT_FALSE(proxy_applied);
    EXPECT_EQ(reg_query(), (Listing{{"ProxyEnable", dword(0)},
                                    {"ProxyServer", sz("127.0.0.1:50123")},
                                    {"ProxyOverride", sz(k_bypass)},
                                    {"ProxyTarnPrevEnable", dword(0)},
                                    {"ProxyTarnSaved", dword(0)}}));
}

TEST_F(RegistryProxy, UserProxyComesBackExactlyAfterTwoConnectsAndOneDisconnect) {
    // The bypass list holds characters outside ASCII, so the UTF-16 round trip shows.
    const std::wstring user_bypass = L"*.b\u00FCcher.de;*.\u4F8B\u3048;<local>";
    key.put("ProxyEnable", 1);
    key.put("ProxyServer", L"corp:3128");
    key.put("ProxyOverride", user_bypass);

    set_system_proxy(4000);
    set_system_proxy(4001);  // a reconnect on a new port copies nothing again
    EXPECT_EQ(key.text("ProxyServer"), L"127.0.0.1:4001");
    EXPECT_EQ(key.text("ProxyTarnPrevServer"), L"corp:3128");
    EXPECT_EQ(key.text("ProxyTarnPrevOverride"), user_bypass);

    restore_system_proxy();
    EXPECT_EQ(key.raw("ProxyEnable")->bytes, (std::vector<BYTE>{1, 0, 0, 0}));
    EXPECT_EQ(key.text("ProxyServer"), L"corp:3128");
    EXPECT_EQ(key.text("ProxyOverride"), user_bypass);
    const Listing listing = reg_query();
    EXPECT_EQ(listing.at("ProxyServer"), sz("corp:3128"));
    EXPECT_EQ(listing.at("ProxyTarnSaved"), dword(0));
}

TEST_F(RegistryProxy, ValuesSavedBeforeACrashAreRestoredByTheNextProcess) {
    key.put("ProxyEnable", 1);
    key.put("ProxyServer", L"corp:3128");
    set_system_proxy(4000);
    proxy_applied = false;  // the process ended without restoring

    restore_system_proxy();  // the new process never set anything: nothing to undo
    EXPECT_EQ(key.text("ProxyServer"), L"127.0.0.1:4000");
    EXPECT_EQ(reg_query().at("ProxyTarnSaved"), dword(1));

    set_system_proxy(5000);
    restore_system_proxy();
    EXPECT_EQ(reg_query(), (Listing{{"ProxyEnable", dword(1)},
                                    {"ProxyServer", sz("corp:3128")},
                                    {"ProxyOverride", sz(k_bypass)},
                                    {"ProxyTarnPrevEnable", dword(1)},
                                    {"ProxyTarnPrevServer", sz("corp:3128")},
                                    {"ProxyTarnSaved", dword(0)}}));
}

TEST_F(RegistryProxy, SecondRestoreChangesNothing) {
    key.put("ProxyEnable", 1);
    set_system_proxy(4000);
    restore_system_proxy();
    const Listing after = reg_query();
    key.put("ProxyEnable", 7);  // would be overwritten by a restore that acted
    restore_system_proxy();
    EXPECT_EQ(key.raw("ProxyEnable")->bytes, (std::vector<BYTE>{7, 0, 0, 0}));
    key.put("ProxyEnable", 1);
    EXPECT_EQ(reg_query(), after);
}

TEST_F(RegistryProxy, TextReadsStopAt511UnitsPlusTheNul) {
    for (const std::size_t length : {511u, 512u}) {
        SCOPED_TRACE(length);
        clear();
        proxy_applied = false;
        const std::wstring user_bypass(length, L'x');
        key.put("ProxyOverride", user_bypass);

        set_system_proxy(4000);
        const bool copied = length == 511;
        EXPECT_EQ(key.text("ProxyTarnPrevOverride").has_value(), copied);
        restore_system_proxy();
        EXPECT_EQ(key.text("ProxyOverride"), copied ? user_bypass : wide(k_bypass));
    }
}

TEST_F(RegistryProxy, NumbersAreReadWhateverTheirStoredType) {
    // A marker stored as the text "2" reads as the number 0x32: saved for set, not for restore.
    key.put("ProxyServer", L"corp:3128");
    key.put("ProxyTarnSaved", L"2");
    set_system_proxy(4000);
    EXPECT_FALSE(key.raw("ProxyTarnPrevServer"));
    restore_system_proxy();
    EXPECT_EQ(key.raw("ProxyEnable")->bytes, (std::vector<BYTE>{0, 0, 0, 0}));
    EXPECT_EQ(key.text("ProxyServer"), L"127.0.0.1:4000");
    // A text of more than four bytes does not fit the number's buffer and counts as absent.
    clear();
    proxy_applied = false;
    key.put("ProxyEnable", L"yes");
    set_system_proxy(4000);
    EXPECT_FALSE(key.raw("ProxyTarnPrevEnable"));
    restore_system_proxy();
}

}  // namespace
}  // namespace quillon
