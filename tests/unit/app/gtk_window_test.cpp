// The GTK window under a virtual X server (Xvfb): its place and size on a 1920 x 1080
// screen, the page drawn inside it whatever web proxy the user has (a screenshot is kept in
// the build folder for people to look at), the profile folder, and a clean exit on SIGTERM
// and when the desktop session ends.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "program_runner.h"
#include "support/process.h"
#include "ui/fake_session_manager.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// The number after "{name}:" in xwininfo's output, or -1.
int field(const std::string& text, const std::string& name) {
    const std::size_t at = text.find(name + ":");
    if (at == std::string::npos) return -1;
    return std::atoi(text.c_str() + at + name.size() + 1);
}

// A virtual screen of its own, stopped with the test.
class VirtualScreen {
public:
    explicit VirtualScreen(const std::filesystem::path& dir) {
        for (int n = 90 + ::getpid() % 100; n < 300; ++n) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
                continue;
            }
            display_ = ":" + std::to_string(n);
            server_ = peers::ChildProcess::start(
                {"Xvfb", display_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, dir / "xvfb.log");
            // Ready once it answers a client (its socket file comes earlier). Without
            // -noreset the server would start over when this probe leaves, and a client
            // arriving during that could not open the display.
            for (int i = 0; i < 200 && server_.running(); ++i) {
                const std::string root = peers::command_output("xwininfo -display " + display_ + " -root 2>/dev/null");
                if (root.find("IsViewable") != std::string::npos && server_.running()) return;
                std::this_thread::sleep_for(50ms);
            }
            display_.clear();
            return;
        }
    }
    const std::string& display() const { return display_; }

private:
    std::string display_;
    peers::ChildProcess server_;
};

// A windowed run on `screen` with its files in `dir` and its settings in memory. The user's
// environment names a web proxy that cannot reach this machine's loopback (nothing listens
// there): the page must load all the same.
testing::EnvChanges window_env(const std::filesystem::path& dir, const VirtualScreen& screen) {
    return {{"APPDATA", (dir / "appdata").string()},
            {"DISPLAY", screen.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QUILLON_HEADLESS", std::nullopt},
            {"GSETTINGS_BACKEND", "memory"},
            {"XDG_CONFIG_HOME", (dir / "xdg").string()},
            {"http_proxy", "http://127.0.0.1:9"},
            {"HTTP_PROXY", "http://127.0.0.1:9"},
            {"no_proxy", std::nullopt},
            {"NO_PROXY", std::nullopt}};
}

TEST(GtkWindow, OpensCentredAtItsSizeAndShowsThePage) {
    for (const char* tool : {"Xvfb", "xwininfo", "xwd", "convert"}) {
        if (!peers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    peers::TempDir dir;
    VirtualScreen screen(dir.path());
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";

    const auto data = dir.path() / "appdata" / "Quillon";
    testing::Program p({QUILLON_BINARY}, window_env(dir.path(), screen), dir.path());

    // Ready once the log says so; the window is mapped right after.
    std::string window;
    for (int i = 0; i < 600 && !p.ended(); ++i) {
        window = peers::command_output("xwininfo -display " + screen.display() + " -name Quillon 2>/dev/null");
        if (window.find("IsViewable") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(window.find("IsViewable"), std::string::npos) << p.err() << testing::read_text_file(data / "log.txt");
    EXPECT_EQ(field(window, "Width"), 430);
    EXPECT_EQ(field(window, "Height"), 724);
    EXPECT_EQ(field(window, "Absolute upper-left X"), 745);
    EXPECT_EQ(field(window, "Absolute upper-left Y"), 178);

    const auto log = testing::log_lines(data / "log.txt");
    std::string version = "?";
    bool ready = false, runtime = false;
    for (const auto& line : log) {
        if (line.starts_with("webkitgtk runtime: ")) {
            runtime = testing::all_of_set(line.substr(19), "0123456789.");
            version = line.substr(19);
        }
        ready |= line.starts_with("webview ready (WebKitGTK " + version + "), ui at http://127.0.0.1:");
    }
    EXPECT_TRUE(runtime);
    EXPECT_TRUE(ready);
    EXPECT_TRUE(std::filesystem::is_directory(data / "WebKitGTK"));

    // The page has drawn once the window holds its gradients: thousands of colours, where the
    // view's own error page (a line of text) has about 200.
    const std::string shot = QUILLON_ARTIFACT_DIR "/gtk_window.png";
    const std::string grab = "xwd -root -display " + screen.display() + " | convert xwd:- -crop 430x724+745+178 +repage " +
                             shot + " && convert " + shot + " -format %k info:";
    constexpr int k_page_colours = 2000;
    int colours = 0;
    for (int i = 0; i < 100 && colours < k_page_colours; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::string out = peers::command_output(grab);
        colours = out.empty() ? 0 : std::atoi(out.c_str());
    }
    EXPECT_GE(colours, k_page_colours) << "the window shows no page; see " << shot;

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(testing::log_lines(data / "log.txt").back(), "exit clean");
}

// A log-out takes the display away, and the program with it; the session manager says so
// first, and the program answers once its proxy settings are back, then ends through its
// exit steps.
TEST(GtkWindow, EndsCleanlyWhenTheDesktopSessionEnds) {
    for (const char* tool : {"Xvfb", "xwininfo", "dbus-daemon"}) {
        if (!peers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    peers::TempDir dir;
    VirtualScreen screen(dir.path());
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.ready()) << "the private bus did not start";
    testing::SessionManager manager(bus);

    const auto data = dir.path() / "appdata" / "Quillon";
    testing::EnvChanges env = window_env(dir.path(), screen);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    testing::Program p({QUILLON_BINARY}, env, dir.path());
    // (Other programs that the toolkit starts may register too.)
    auto ours = [&] {
        testing::Calls calls = manager.calls();
        std::erase_if(calls, [](const std::string& c) { return c.starts_with("register ") && c != "register quillon"; });
        return calls;
    };
    for (int i = 0; i < 600 && !p.ended() && ours().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ours(), testing::Calls{"register quillon"}) << p.err();
    std::this_thread::sleep_for(500ms);  // it listens right after registering

    manager.tell("EndSession");
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(ours(), (testing::Calls{"register quillon", "answer ok"}));
    EXPECT_EQ(testing::log_lines(data / "log.txt").back(), "exit clean");
}

}  // namespace
}  // namespace quillon
