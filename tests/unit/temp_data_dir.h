/*
 * Creates a randomly named folder, points the variable at it for the object's lifetime, then
 * unsets the variable and deletes the folder. The variable is shared by the whole process, so two
 * live objects would override each other.
 */
#pragma once
// Points the application data folder ("APPDATA") at a fresh temporary folder for one test.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace quillon::testing {

class TempDataDir {
public:
    TempDataDir() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("quillon-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
#ifdef _WIN32
        ::_wputenv_s(L"APPDATA", root_.c_str());
#else
        ::setenv("APPDATA", root_.c_str(), 1);
#endif
    }
    ~TempDataDir() {
#ifdef _WIN32
        ::_wputenv_s(L"APPDATA", L"");  // an empty value removes the variable
#else
        ::unsetenv("APPDATA");
#endif
        // With an error code the removal reports failure instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    const std::filesystem::path& appdata() const { return root_; }
    // Not created here; only the root exists at first.
    std::filesystem::path dir() const { return root_ / "Quillon"; }
    std::filesystem::path file(const char* name) const { return dir() / name; }

private:
    std::filesystem::path root_;
};

}  // namespace quillon::testing
