#pragma once
// quillon.exe as a child process of a test under wine: started with a data folder of its own,
// its windows and message boxes found and read from outside, its log read back.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quillon::test {

// The built program, as wine names the build machine's path.
inline std::wstring built_program(const char* unix_path) {
    return L"Z:" + std::filesystem::path(unix_path).make_preferred().wstring();
}

class Program {
public:
    // `environment` adds variables (an empty value removes one) for this child only.
    Program(const std::wstring& exe, const std::filesystem::path& appdata, bool headless,
            const std::wstring& args = L"", const std::vector<std::pair<std::wstring, std::wstring>>& environment = {}) {
        std::wstring command = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
        std::vector<std::pair<std::wstring, std::wstring>> all = {
            {L"QUILLON_HEADLESS", headless ? L"1" : L""}, {L"APPDATA", appdata.wstring()}};
        all.insert(all.end(), environment.begin(), environment.end());
        std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
        for (const auto& [name, value] : all) {
            wchar_t old[4096];
            const DWORD n = ::GetEnvironmentVariableW(name.c_str(), old, 4096);
            saved.emplace_back(name, n > 0 && n < 4096 ? std::optional<std::wstring>(std::wstring(old, n)) : std::nullopt);
            ::SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
        }
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started_ = ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                    nullptr, &si, &pi_) != 0;
        for (const auto& [name, value] : saved) ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
    ~Program() {
        if (!started_) return;
        if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi_.hProcess, 99);
        ::CloseHandle(pi_.hThread);
        ::CloseHandle(pi_.hProcess);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return started_; }
    bool running() const { return started_ && ::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

    // A top-level window of this process with the given class, waited for up to 30 s.
    HWND wait_window(const wchar_t* cls) {
        for (int i = 0; i < 300; ++i) {
            if (const HWND found = find_window(cls)) {
                // A dialog is visible to others before its text is set; wait for the title.
                if (::GetWindowTextLengthW(found) > 0) return found;
            }
            if (::WaitForSingleObject(pi_.hProcess, 100) == WAIT_OBJECT_0) return nullptr;
        }
        return nullptr;
    }
    HWND find_window(const wchar_t* cls) const {
        struct Search {
            DWORD pid;
            const wchar_t* cls;
            HWND found;
        } s{pi_.dwProcessId, cls, nullptr};
        ::EnumWindows(
            [](HWND w, LPARAM p) -> BOOL {
                auto* search = reinterpret_cast<Search*>(p);
                DWORD pid = 0;
                ::GetWindowThreadProcessId(w, &pid);
                wchar_t name[64] = {};
                ::GetClassNameW(w, name, 64);
                if (pid == search->pid && std::wstring(name) == search->cls) {
                    search->found = w;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&s));
        return s.found;
    }
    // The exit status, waited for up to 30 s.
    std::optional<DWORD> wait_exit() {
        if (::WaitForSingleObject(pi_.hProcess, 30000) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }

private:
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
};

// The box of a start without the browser runtime, word for word.
inline constexpr char k_missing_runtime_box[] =
    "Quillon needs the free \"WebView2 Runtime\" component from Microsoft\n"
    "(it is already built into Windows 11 and most Windows 10 systems).\n\n"
    "It is missing on this PC.\n\n1) Install it from:\n     "
    "https://developer.microsoft.com/microsoft-edge/webview2/\n2) Run Quillon again.\n";

struct Box {
    std::wstring title;
    std::wstring text;
};

// Reads a message box's title and text, then presses its OK button.
inline Box read_and_dismiss(HWND box) {
    Box b;
    wchar_t buf[2048] = {};
    ::GetWindowTextW(box, buf, 2048);
    b.title = buf;
    buf[0] = 0;
    ::GetDlgItemTextW(box, 0xFFFF, buf, 2048);  // the text control of a message box
    b.text = buf;
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    return b;
}

// For messages: the text with everything outside ASCII as '?'.
inline std::string narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string read_log(const std::filesystem::path& appdata) { return read_file(appdata / "Quillon" / "log.txt"); }

// A fresh folder under the temporary folder, removed with the object.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix) {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quillon::test
