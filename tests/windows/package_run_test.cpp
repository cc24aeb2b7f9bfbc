// quillon.exe as a user gets it: started from the folder the package was unzipped into
// (QUILLON_PACKAGE_DIR, tests/windows/package_test.sh), with nothing else beside it and no
// loader library, up to the missing-runtime box and a clean end.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillon_process.h"

namespace quillon {
namespace {

TEST(UnzippedPackage, StartsAndSaysTheRuntimeIsMissing) {
    const wchar_t* folder = ::_wgetenv(L"QUILLON_PACKAGE_DIR");
    ASSERT_NE(folder, nullptr) << "run through tests/windows/package_test.sh";
    const std::filesystem::path exe = std::filesystem::path(folder) / "quillon.exe";
    ASSERT_TRUE(std::filesystem::exists(exe)) << test::narrow(exe.wstring());
    const test::TempFolder appdata("quillon-package-");

    test::Program program(exe.wstring(), appdata.path(), false);
    ASSERT_TRUE(program.started());
    const HWND box = program.wait_window(L"#32770");
    ASSERT_NE(box, nullptr) << test::read_log(appdata.path());
    const test::Box b = test::read_and_dismiss(box);
    EXPECT_EQ(test::narrow(b.title), "Quillon");
    EXPECT_EQ(test::narrow(b.text), test::k_missing_runtime_box);
    EXPECT_EQ(program.wait_exit(), std::optional<DWORD>(0));

    const std::string log = test::read_log(appdata.path());
    EXPECT_NE(log.find("] ==== Quillon v" QUILLON_VERSION " boot (args: [\""), std::string::npos) << log;
    EXPECT_NE(log.find("] webview2 runtime NOT found\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillon
