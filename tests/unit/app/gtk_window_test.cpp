// The GTK window under a virtual X server (Xvfb): its place and size on a 1920 x 1080
// screen, the page drawn inside it whatever web proxy the user has (a screenshot is kept in
// the build folder for people to look at), the profile folder, and a clean exit on SIGTERM
// and when the desktop session ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/net_lab.h"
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

// A virtual screen of its own, stopped with the test. Xvfb picks the display itself
// (-displayfd): it claims a number by its lock file, so tests starting side by side never
// reach for the same one, and a lock left by a killed server does not count. It writes the
// number once it takes clients, which is the moment to start ours.
class VirtualScreen {
public:
    explicit VirtualScreen(const std::filesystem::path& dir) {
        const auto number_file = dir / "xvfb.display";
        // The number's only way out is a descriptor the server inherits; the shell gives it
        // one and then becomes the server, so stopping the child stops Xvfb.
        server_ = peers::ChildProcess::start(
            {"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>\"$0\"",
             number_file.string()},
            dir / "xvfb.log");
        // Without -noreset the server would start over when its last client leaves, and a
        // client arriving during that could not open the display.
        for (int i = 0; i < 400 && server_.running(); ++i) {
            const std::string number = testing::read_text_file(number_file);
            if (!number.empty() && number.back() == '\n') {
                display_ = ":" + number.substr(0, number.size() - 1);
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
    }
    // Asked to end, the server removes its lock and socket; killed, it would leave them.
    ~VirtualScreen() {
        if (server_.pid() <= 0) return;
        ::kill(server_.pid(), SIGTERM);
        for (int i = 0; i < 100 && server_.running(); ++i) std::this_thread::sleep_for(20ms);
    }
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;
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

// Waits until the window, centred on the screen, shows the page, which it has drawn once it
// holds its gradients: thousands of colours, where the view's own error page (a line of
// text) has about 200. The last screenshot stays in `shot`.
bool page_drawn(const VirtualScreen& screen, const std::string& shot) {
    const std::string grab = "xwd -root -display " + screen.display() + " | convert xwd:- -crop 430x724+745+178 +repage " +
                             shot + " && convert " + shot + " -format %k info:";
    constexpr int k_page_colours = 2000;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::string out = peers::command_output(grab);
        if (!out.empty() && std::atoi(out.c_str()) >= k_page_colours) return true;
    }
    return false;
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
    // The desktop ties the window to its entry (and so its icon) by the window's class.
    if (peers::have_program("xprop")) {
        const std::string entry = testing::read_text_file(QUILLON_DESKTOP_ENTRY);
        const std::size_t at = entry.find("\nStartupWMClass=");
        ASSERT_NE(at, std::string::npos);
        const std::string wm_class = entry.substr(at + 16, entry.find('\n', at + 1) - at - 16);
        EXPECT_EQ(peers::command_output("xprop -display " + screen.display() + " -name Quillon WM_CLASS"),
                  "WM_CLASS(STRING) = \"quillon\", \"" + wm_class + "\"\n");
    }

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

    const std::string shot = QUILLON_ARTIFACT_DIR "/gtk_window.png";
    EXPECT_TRUE(page_drawn(screen, shot)) << "the window shows no page; see " << shot;

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(testing::log_lines(data / "log.txt").back(), "exit clean");
}

bool maps_gl_driver(pid_t pid) {
    return testing::read_text_file("/proc/" + std::to_string(pid) + "/maps").find("_dri.so") != std::string::npos;
}

// A process's environment, NAME=value strings.
std::vector<std::string> environment_of(pid_t pid) {
    const std::string all = testing::read_text_file("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> vars;
    for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
        end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        vars.push_back(all.substr(at, end - at));
    }
    return vars;
}

// Without a GPU the program itself draws nothing with GL (the web process draws the page), so
// it loads no GL driver, which would map Mesa and LLVM into it; the web process still loads
// one and draws. What the program sets for its web process leaves the user's own values
// alone, and the user's own choice of EGL vendor lets EGL load its driver here as it asks.
TEST(GtkWindow, LoadsNoGLDriverIntoItselfWithoutAGPU) {
    for (const char* tool : {"Xvfb", "xwininfo", "xwd", "convert"}) {
        if (!peers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) GTEST_SKIP() << "this machine has a GPU";
    }
    const std::string mesa = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
    struct Case {
        const char* what;
        testing::EnvChanges user;               // the user's own settings
        std::vector<std::string> web_has;       // in the web process's environment
        std::vector<std::string> web_lacks;     // names it has not
        bool driver_here;                       // the program maps a GL driver
    };
    const std::vector<Case> cases = {
        {"nothing set",
         {},
         {"JSC_useJIT=false", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "GDK_GL=disable"},
         {"__EGL_VENDOR_LIBRARY_FILENAMES"},
         false},
        {"the user's own script engine", {{"JSC_useJIT", "true"}}, {"JSC_useJIT=true", "GDK_GL=disable"}, {}, false},
        {"the user's own EGL vendor",
         {{"__EGL_VENDOR_LIBRARY_FILENAMES", mesa}},
         {"__EGL_VENDOR_LIBRARY_FILENAMES=" + mesa, "JSC_useJIT=false"},
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.user.contains("__EGL_VENDOR_LIBRARY_FILENAMES") && !std::filesystem::exists(mesa)) continue;
        peers::TempDir dir;
        VirtualScreen screen(dir.path());
        ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
        testing::EnvChanges env = window_env(dir.path(), screen);
        for (const auto& [name, value] : c.user) env[name] = value;
        testing::Program p({QUILLON_BINARY}, env, dir.path());
        const std::string shot = (dir.path() / "window.png").string();
        ASSERT_TRUE(page_drawn(screen, shot)) << p.err();

        EXPECT_EQ(maps_gl_driver(p.pid()), c.driver_here);
        pid_t web = -1;
        for (const auto& [pid, name] : peers::descendants(p.pid())) {
            if (name.starts_with("WebKitWebProces")) web = pid;
        }
        ASSERT_GT(web, 0);
        EXPECT_TRUE(maps_gl_driver(web)) << "the web process draws with GL";
        const auto vars = environment_of(web);
        for (const auto& var : c.web_has) {
            EXPECT_NE(std::find(vars.begin(), vars.end(), var), vars.end()) << var;
        }
        for (const auto& name : c.web_lacks) {
            EXPECT_FALSE(std::any_of(vars.begin(), vars.end(), [&](const auto& v) { return v.starts_with(name + "="); }))
                << name;
        }
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0) << p.err();
        // Nothing complains about the missing driver.
        for (const char* word : {"EGL", "MESA", "libGL"}) EXPECT_EQ(p.err().find(word), std::string::npos) << p.err();
    }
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

// A web server of the test's on 127.0.0.1 that answers each request by its path and keeps
// every request head.
class Site {
public:
    using Answer = std::function<std::string(const std::string& path)>;

    explicit Site(Answer answer)
        : state_(std::make_shared<State>()),
          server_("127.0.0.1", 0, [state = state_, answer = std::move(answer)](int fd) {
              const std::string head = testing::read_request_head(fd);
              const std::size_t start = head.find(' ') + 1;
              const std::string path = head.substr(start, head.find(' ', start) - start);
              {
                  std::lock_guard lock(state->mutex);
                  state->paths.push_back(path);
              }
              testing::send_text(fd, answer(path));
          }) {}

    std::uint16_t port() const { return server_.port(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::vector<std::string> paths() const {
        std::lock_guard lock(state_->mutex);
        return state_->paths;
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->paths.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> paths;
    };
    std::shared_ptr<State> state_;
    testing::ScriptedServer server_;
};

std::string http_page(const std::string& html) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(html.size()) +
           "\r\nConnection: close\r\n\r\n" + html;
}

const std::string k_not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k_token = "0123456789abcdef0123456789abcdef";

// A page that tells its server whether the window handed it the token: "/seen?k={token}"
// or "/seen?k=none".
const std::string k_report_token =
    "<script>var w = window.__TARN_WIN__; fetch('/seen?k=' + (w ? w.k : 'none'));</script>";

// Another site, reached from the page, must never see the page's token: the window shows
// the page's own origin only. Each way the page could leave it is tried in turn (a script's
// navigation, a link clicked by a script, a redirect from the page's own server), and the
// page's server holds its answer to "/next" until the window has refused the last one. The
// view takes no drops either.
TEST(GtkWindow, ShowsNothingButThePage) {
    for (const char* tool : {"Xvfb", "xwininfo"}) {
        if (!peers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    peers::TempDir dir;
    VirtualScreen screen(dir.path());
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";

    Site foreign([](const std::string& path) { return path == "/favicon.ico" ? k_not_found : http_page(k_report_token); });
    std::atomic<int> refusals_seen{0};
    std::atomic<bool> done{false};
    auto refused = [&](int n) {
        for (int i = 0; i < 1200 && refusals_seen < n && !done; ++i) std::this_thread::sleep_for(50ms);
    };
    const std::string leave = "'" + foreign.origin() + "/from-";
    const std::string page =
        "<script>var w = window.__TARN_WIN__;"
        "function step(n) { return fetch('/next?' + n); }"
        "fetch('/own?k=' + (w ? w.k : 'none'))"
        ".then(function () { location.href = " + leave + "script'; return step(1); })"
        ".then(function () { var a = document.createElement('a'); a.href = " + leave + "link';"
        "  document.body.appendChild(a); a.click(); return step(2); })"
        ".then(function () { location.href = '/redirect'; });"
        "</script>";
    Site own([&](const std::string& path) {
        if (path == "/?k=" + k_token) return http_page(page);
        if (path.starts_with("/next?")) {
            refused(std::stoi(path.substr(6)));
            return http_page("");
        }
        if (path == "/redirect") {
            return "HTTP/1.1 302 Found\r\nLocation: " + foreign.origin() +
                   "/from-redirect\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        return path == "/favicon.ico" ? k_not_found : http_page("");
    });

    testing::Program p({QUILLON_GTK_HOST_RUNNER, "host", QUILLON_GTK_MODULE, std::to_string(own.port()), k_token,
                        (dir.path() / "data").string()},
                       window_env(dir.path(), screen), dir.path());
    const std::string refusal = "webview: navigation refused: " + foreign.origin();
    auto refusals = [&] {
        const std::string out = p.out();
        int n = 0;
        for (std::size_t at = out.find(refusal); at != std::string::npos; at = out.find(refusal, at + 1)) ++n;
        return n;
    };
    // Hang guard only: every step ends in a refusal or in a request to the other site.
    for (int i = 0; i < 1200 && !p.ended() && refusals() < 3 && foreign.paths().empty(); ++i) {
        refusals_seen = refusals();
        std::this_thread::sleep_for(50ms);
    }
    done = true;
    EXPECT_EQ(foreign.paths(), std::vector<std::string>{}) << p.out();
    EXPECT_EQ(refusals(), 3) << p.out();
    EXPECT_EQ(p.out().find("link opened in the browser"), std::string::npos) << "a script's click is no user's";
    const auto paths = own.paths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/own?k=" + k_token), paths.end())
        << "the page itself has its token";
    EXPECT_NE(p.out().find("drop target: no\n"), std::string::npos) << p.out();

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// A link the user clicks opens in the desktop's browser, which starts with the environment
// as the user had it: what the window sets for its own processes stays with them.
TEST(GtkWindow, OpensAClickedLinkInTheBrowserWithTheUsersEnvironment) {
    for (const char* tool : {"Xvfb", "xwininfo", "xdotool", "dbus-daemon"}) {
        if (!peers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // GIO announces each start of a program on the session bus, as a desktop has one.
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.ready()) << "the private bus did not start";
    const std::string page =
        "<a href='https://example.invalid/from-click' style='position:fixed;inset:0'>elsewhere</a>";
    Site own([&](const std::string& path) { return path == "/?k=" + k_token ? http_page(page) : k_not_found; });
    struct Case {
        const char* what;
        testing::EnvChanges user;        // the user's own settings
        std::vector<std::string> has;    // in the browser's environment
        std::vector<std::string> lacks;  // names it has not
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, {"QUILLON_USERS_OWN=kept"}, {"JSC_useJIT", "WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_GL"}},
        {"the user's own script engine", {{"JSC_useJIT", "true"}}, {"QUILLON_USERS_OWN=kept", "JSC_useJIT=true"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers::TempDir dir;
        VirtualScreen screen(dir.path());
        ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
        // The browser, the desktop's choice for https: links, writes down its environment and
        // the address it was given.
        const auto env_record = dir.path() / "browser.env";
        const auto url_record = dir.path() / "browser.url";
        const auto browser = dir.path() / "browser.sh";
        std::ofstream(browser) << "#!/bin/sh\nenv > " << env_record.string() << "\nprintf '%s' \"$1\" > "
                               << url_record.string() << "\n";
        std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir.path() / "share" / "applications");
        std::ofstream(dir.path() / "share" / "applications" / "test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        std::filesystem::create_directories(dir.path() / "xdg");
        std::ofstream(dir.path() / "xdg" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";

        testing::EnvChanges env = window_env(dir.path(), screen);
        env["XDG_DATA_HOME"] = (dir.path() / "share").string();
        env["QUILLON_USERS_OWN"] = "kept";
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        for (const auto& [name, value] : c.user) env[name] = value;
        testing::Program p({QUILLON_GTK_HOST_RUNNER, "host", QUILLON_GTK_MODULE, std::to_string(own.port()), k_token,
                            (dir.path() / "data").string()},
                           env, dir.path());
        for (int i = 0; i < 600 && !p.ended() && own.paths().empty(); ++i) std::this_thread::sleep_for(50ms);
        // The window's middle, where the link lies over the whole page; clicked again until the
        // page has drawn it and the browser has been started.
        const std::string click = "DISPLAY=" + screen.display() + " xdotool mousemove --sync 900 600 click 1";
        for (int i = 0; i < 100 && !p.ended() && testing::read_text_file(url_record).empty(); ++i) {
            peers::command_output(click);
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(testing::read_text_file(url_record), "https://example.invalid/from-click") << p.out() << p.err();
        EXPECT_NE(p.out().find("webview: link opened in the browser: https://example.invalid\n"), std::string::npos)
            << p.out();
        const std::string vars = "\n" + testing::read_text_file(env_record);
        for (const auto& var : c.has) EXPECT_NE(vars.find("\n" + var + "\n"), std::string::npos) << var;
        for (const auto& name : c.lacks) EXPECT_EQ(vars.find("\n" + name + "="), std::string::npos) << name;
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0) << p.err();
        // The next case waits for its own page.
        own.clear();
    }
}

// The start script hands the token to the page's own origin only, whichever document the view
// runs it in.
TEST(GtkWindow, StartScriptKeepsTheTokenFromOtherSites) {
    for (const char* tool : {"Xvfb", "xwininfo"}) {
        if (!peers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    peers::TempDir dir;
    VirtualScreen screen(dir.path());
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";

    Site site([](const std::string& path) { return path == "/favicon.ico" ? k_not_found : http_page(k_report_token); });
    struct Case {
        std::uint16_t page_port;  // the window's page, as the start script is told
        std::string seen;
    };
    const std::vector<Case> cases = {
        {static_cast<std::uint16_t>(site.port() == 65535 ? 1 : site.port() + 1), "/seen?k=none"},
        {site.port(), "/seen?k=" + k_token},
    };
    for (const auto& c : cases) {
        // A plain view, without the host's own way past the user's web proxy.
        testing::EnvChanges env = window_env(dir.path(), screen);
        env["http_proxy"] = env["HTTP_PROXY"] = std::nullopt;
        testing::Program p({QUILLON_GTK_HOST_RUNNER, "script", std::to_string(c.page_port), k_token, site.origin() + "/"},
                           env, dir.path());
        auto seen = [&] {
            for (const auto& path : site.paths()) {
                if (path.starts_with("/seen?")) return path;
            }
            return std::string();
        };
        for (int i = 0; i < 1200 && !p.ended() && seen().empty(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(seen(), c.seen) << p.out() << p.err();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0) << p.err();
        // The next case starts with a clean record.
        site.clear();
    }
}

}  // namespace
}  // namespace quillon
