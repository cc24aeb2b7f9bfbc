// The per-user Run key: Windows starts the program named by each of its values when the user
// logs in. The page does not offer the switch on Windows yet (the answers it gets there stay
// as they are), so nothing calls the writer there so far; it is here for when it does.
#include <windows.h>

#include <string>

#include "settings/autostart.h"

namespace quillon {

namespace {

constexpr wchar_t k_run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t k_value_name[] = L"Quillon";

// The running program's full path; empty when it cannot be had.
std::wstring program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

}  // namespace

bool start_at_login_offered() { return false; }

Status write_start_at_login(bool on) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, k_run_key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        return Error::other("autostart: cannot open the Run key");
    }
    LSTATUS result = ERROR_SUCCESS;
    if (on) {
        const std::wstring path = program_path();
        if (path.empty()) {
            ::RegCloseKey(key);
            return Error::other("autostart: the program's own path is unknown");
        }
        // Quoted, so that a path with spaces is not read as a program and its arguments.
        const std::wstring command = L"\"" + path + L"\"";
        result = ::RegSetValueExW(key, k_value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                  static_cast<DWORD>(sizeof(wchar_t) * (command.size() + 1)));
    } else {
        result = ::RegDeleteValueW(key, k_value_name);
        if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
    }
    ::RegCloseKey(key);
    if (result != ERROR_SUCCESS) return Error::other("autostart: cannot write the Run key");
    return {};
}

}  // namespace quillon
