#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/platform.h"
#include "core/utf16.h"

// The headers of this mingw-w64 release lack the thread description calls, which kernel32
// has exported since Windows 10 1607.
extern "C" __declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);

namespace quillon::platform {

namespace {

// wchar_t is 16 bits on Windows, so the units match. The pointer leads into s and holds only while
// s lives unchanged.
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// The system's description of an error code, without the trailing line break.
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast; LocalFree() must release it. IGNORE_INSERTS leaves placeholders
    // such as %1 alone, as no arguments are passed for them.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::u16string text;
    if (n != 0 && buffer != nullptr) text.assign(reinterpret_cast<const char16_t*>(buffer), n);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) text.pop_back();
    // A code without system text still yields something to show: 1234 becomes "error 1234".
    if (text.empty()) return "error " + std::to_string(code);
    return utf16_to_utf8_lossy(text);
}

bool write_fully(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile() takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes three calls when each one writes in full.
        const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        // Success with nothing written could loop forever, so it counts as a failure.
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

Result<std::string> read_handle(HANDLE file) {
    std::string out;
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) return Error::other(system_message(::GetLastError()));
        if (n == 0) return out;
        out.append(buf, n);
    }
}

// Every opener shares read, write and delete, so the log stays readable and replaceable by
// other instances; writers exclude each other with the byte-range lock instead.
constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WinLockedFile final : public LockedFile {
public:
    explicit WinLockedFile(HANDLE file) : file_(file) {}

    std::optional<std::uint64_t> size() override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(file_, &size)) return std::nullopt;
        return static_cast<std::uint64_t>(size.QuadPart);
    }

    Result<std::string> read_all() override {
        if (!seek(0, FILE_BEGIN)) return Error::other(system_message(::GetLastError()));
        return read_handle(file_);
    }

    bool replace_all(std::string_view bytes) override {
        // SetEndOfFile() cuts at the current position, so the seek must come first; the position
        // then stays at 0 for the write.
        return seek(0, FILE_BEGIN) && ::SetEndOfFile(file_) && write_fully(file_, bytes);
    }

    // The lock is held, so the end found here is still the end when the write lands.
    bool append(std::string_view bytes) override { return seek(0, FILE_END) && write_fully(file_, bytes); }

private:
    bool seek(LONGLONG offset, DWORD from) {
        LARGE_INTEGER distance{};
        distance.QuadPart = offset;
        return ::SetFilePointerEx(file_, distance, nullptr, from) != 0;
    }

    HANDLE file_;
};

}  // namespace

std::optional<std::string> env_var(const char* name) {
    const std::u16string wide_name = utf8_to_utf16(name);
    std::u16string value(256, u'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        // On success n leaves out the NUL, otherwise it is the size needed with it. A value of 300
        // units first gives 301, the buffer grows to that, and the next call gives 300, which is
        // below 301. The loop goes round again if the value grew in between.
        const DWORD n = ::GetEnvironmentVariableW(wide(wide_name), reinterpret_cast<wchar_t*>(value.data()),
                                                  static_cast<DWORD>(value.size()));
        // Zero means either missing or empty. The last error tells them apart, and it was cleared
        // beforehand because an empty value need not set it.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set but empty
        }
        if (n < value.size()) {
            value.resize(n);
            return utf16_to_utf8(value);
        }
        value.resize(n);  // n counts the NUL when the buffer was too small
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide_args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide_args == nullptr) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(utf16_to_utf8_lossy(reinterpret_cast<const char16_t*>(wide_args[i])));
    ::LocalFree(wide_args);
    return args;
}

std::filesystem::path fallback_data_dir() { return "quillon-data"; }

// Inherits the access list of its parent, which under the user's own profile is the user's.
void create_private_dir(const std::filesystem::path& path) { ::CreateDirectoryW(path.c_str(), nullptr); }

bool with_locked_file(const std::filesystem::path& path, const std::function<void(LockedFile&)>& body) {
    // A link in the file's place is opened as itself, not followed, and then refused.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, k_share_all, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::CloseHandle(file);
        return false;
    }
    // The whole possible range, so that appends past the current end are covered too.
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        ::CloseHandle(file);
        return false;
    }
    WinLockedFile locked(file);
    body(locked);
    OVERLAPPED again{};
    ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &again);
    ::CloseHandle(file);
    return true;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, k_share_all, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Error::other(system_message(::GetLastError()));
    auto result = read_handle(file);
    ::CloseHandle(file);
    return result;
}

bool replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    // A fresh name, created only if nothing (a link included) has it yet. The name need not be
    // secret: a planted one only costs another try.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = path;
        tmp += ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()) + "-" +
               std::to_string(counter.fetch_add(1));
        file = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) break;
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool written = write_fully(file, bytes) && ::FlushFileBuffers(file);
    const bool closed = ::CloseHandle(file) != 0;
    if (!written || !closed ||
        !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ::DeleteFileW(tmp.c_str());
        return false;
    }
    return true;
}

void set_current_thread_name(const char* name) {
    // Kept to the same 15 bytes as elsewhere, so names read the same on every platform.
    const std::string kept(name, ::strnlen(name, 15));
    const std::u16string text = utf8_to_utf16(kept);
    ::SetThreadDescription(::GetCurrentThread(), wide(text));
}

}  // namespace quillon::platform
