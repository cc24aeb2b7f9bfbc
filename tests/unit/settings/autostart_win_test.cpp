// The Run key as Windows reads it at login: our value names this very program, quoted, and
// goes again when the switch is turned off. Under wine in the Windows build; its registry is
// the test prefix's.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/autostart.h"

namespace quillon {
namespace {

constexpr wchar_t k_run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The "Quillon" value of the Run key, or nothing.
std::optional<std::wstring> run_value() {
    wchar_t data[2048] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, k_run_key, L"Quillon", RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    return std::wstring(data);
}

TEST(AutostartRunKey, OnNamesThisProgramQuotedAndOffRemovesIt) {
    EXPECT_FALSE(start_at_login_offered()) << "the page does not offer it on Windows";
    wchar_t self[MAX_PATH] = {};
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);

    ASSERT_TRUE(write_start_at_login(true).ok());
    EXPECT_EQ(run_value(), L"\"" + std::wstring(self) + L"\"");
    ASSERT_TRUE(write_start_at_login(true).ok());  // again: the same value
    EXPECT_EQ(run_value(), L"\"" + std::wstring(self) + L"\"");

    ASSERT_TRUE(write_start_at_login(false).ok());
    EXPECT_FALSE(run_value().has_value());
    EXPECT_TRUE(write_start_at_login(false).ok()) << "nothing to remove is no failure";
}

}  // namespace
}  // namespace quillon
