// The start-at-login entry as the desktop reads it: written into a temporary configuration
// folder, checked by desktop-file-validate and read back with GIO's own desktop-entry parser,
// which must find the program's path exactly, whatever it holds.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/autostart.h"
#include "support/process.h"

namespace quillon {
namespace {

// Launches the entry at `file` carrying `exec` as its Exec value the way the desktop does
// (GIO's launcher: the entry's escapes, its quoting, its field codes); what the started
// program says its own path is, or a reason it did not start.
std::string launched_as(const std::filesystem::path& file, const std::string& exec, const std::filesystem::path& marker) {
    std::filesystem::remove(marker);
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=T\nExec=" << exec << "\n";
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (info == nullptr) return "(not a launchable entry)";
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr);
    g_object_unref(info);
    if (!launched) return "(launch failed)";
    for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) ::usleep(10000);
    ::usleep(20000);  // the script's one write has landed
    std::ifstream in(marker);
    std::string said;
    std::getline(in, said);
    return said;
}

TEST(Autostart, AnyProgramPathIsQuotedSoTheDesktopStartsExactlyIt) {
    peers::TempDir dir;
    const auto marker = dir / "marker";
    ::setenv("QUILLON_TEST_MARKER", marker.c_str(), 1);
    const char* names[] = {
        "plain/quillon",
        "a b/My Apps/quillon",
        "q\"uote/it's/quillon",
        "$HOME/`id`/back\\slash/quillon",
        ";|&<>*?#()~/quillon",
        "\xC3\xA9t\xC3\xA9/quillon",
    };
    for (const char* name : names) {
        const std::filesystem::path program = dir / "programs" / name;
        std::filesystem::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" > \"$QUILLON_TEST_MARKER\"\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const auto exec = autostart_exec_value(program);
        ASSERT_TRUE(exec) << name;
        EXPECT_EQ(launched_as(dir / "t.desktop", *exec, marker), program.string()) << *exec;
    }
    ::unsetenv("QUILLON_TEST_MARKER");
    // A line break in the path would end the entry's line: refused, never written.
    EXPECT_FALSE(autostart_exec_value("/opt/a\nExec=/bin/evil"));
    EXPECT_FALSE(autostart_exec_value("/opt/a\tb"));
    // Nor is "%", whose escape not every reader of entries takes.
    EXPECT_FALSE(autostart_exec_value("/opt/100%/%f/quillon"));
}

TEST(Autostart, OnWritesAValidEntryForThisProgramAndOffRemovesIt) {
    peers::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const auto entry = dir / "autostart" / "quillon.desktop";
    ASSERT_EQ(autostart_entry_path(), entry);
    EXPECT_TRUE(start_at_login_offered());

    ASSERT_TRUE(write_start_at_login(true).ok());
    ASSERT_TRUE(std::filesystem::is_regular_file(entry));
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (peers::have_program("desktop-file-validate")) {
        EXPECT_EQ(peers::command_output("desktop-file-validate '" + entry.string() + "' 2>&1"), "");
    }
    // This very program, in the form the test above has the desktop start exactly.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string text = peers::command_output("cat '" + entry.string() + "'");
    EXPECT_NE(text.find("\nExec=" + *autostart_exec_value(self) + "\n"), std::string::npos) << text;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    EXPECT_NE(info, nullptr) << "GIO does not take the entry";
    if (info != nullptr) g_object_unref(info);

    // Written again over a link planted in its place: the link is replaced, its target kept.
    std::filesystem::remove(entry);
    std::ofstream(dir / "elsewhere") << "mine\n";
    std::filesystem::create_symlink(dir / "elsewhere", entry);
    ASSERT_TRUE(write_start_at_login(true).ok());
    EXPECT_FALSE(std::filesystem::is_symlink(entry));
    EXPECT_EQ(peers::command_output("cat '" + (dir / "elsewhere").string() + "'"), "mine\n");

    ASSERT_TRUE(write_start_at_login(false).ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(write_start_at_login(false).ok()) << "nothing to remove is no failure";

    // A configuration "folder" that is a file: the failure is reported, not swallowed.
    ::setenv("XDG_CONFIG_HOME", (dir / "elsewhere").c_str(), 1);
    const auto failed = write_start_at_login(true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "autostart: cannot write " + (dir / "elsewhere" / "autostart" / "quillon.desktop").string());
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quillon
