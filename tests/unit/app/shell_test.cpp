// The program as a user runs it without a display: the printed address, the API behind it,
// the exit on SIGTERM, SIGINT and SIGHUP, the single instance, --diag, and where the files go.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "support/process.h"

namespace quillon {
namespace {

using testing::Banner;
using testing::EnvChanges;
using testing::Program;

// lstat reports on a link itself rather than its target. The mask drops the file type but keeps
// setuid, setgid and sticky bits, so one of those set also fails a comparison with 0700. If lstat
// fails, the test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Compared with the whole of standard error, so a single extra line there fails the test.
const std::string k_refusal =
    "Quillon\nQuillon is already running.\n\nClose the other Quillon window (or end \"Quillon.exe\" in Task Manager) "
    "and try again.\n";

// A fresh folder per test for the data folder, the keyfile settings and the outputs.
class ShellTest : public ::testing::Test {
protected:
    // Without curl, api_call returns an empty string, which would read as a broken program. A skip
    // raised here keeps the test body from running.
    void SetUp() override {
        if (!peers::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    }

    // Headless, with GNOME's settings (if ever touched) in the temporary folder.
    EnvChanges env(EnvChanges extra = {}) const {
        EnvChanges e{{"APPDATA", (dir.path() / "appdata").string()},
                     {"QUILLON_HEADLESS", "1"},
                     {"GSETTINGS_BACKEND", "keyfile"},
                     {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()}};
        // Applied last, so a test's entry replaces the default. An entry holding nothing makes
        // Program remove the variable: {"APPDATA", nullopt} leaves the child with no APPDATA, not
        // even an inherited one.
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // Holds only for a run whose APPDATA is the default from env(); a test that overrides it has
    // to work out its own path.
    std::filesystem::path data_dir() const { return dir.path() / "appdata" / "Quillon"; }

    // Starts the program and waits for its banner.
    std::unique_ptr<Program> start(const EnvChanges& e, Banner& banner) {
        auto p = std::make_unique<Program>(std::vector<std::string>{QUILLON_BINARY}, e, dir.path());
        // This is the banner's last line, so once it shows, the text is complete enough for
        // parse_banner, which insists that the output ends with it.
        EXPECT_TRUE(p->wait_for_out("Press Ctrl+C to quit.\n")) << p->out() << p->err();
        const auto parsed = testing::parse_banner(p->out());
        EXPECT_TRUE(parsed) << p->out();
        // On a failed parse the caller's banner stays as it was, with an empty token, and the
        // process is still returned.
        if (parsed) banner = *parsed;
        return p;
    }

    // As a fixture member it outlives the Program objects local to a test body, so their children
    // are killed and reaped before it is destroyed.
    peers::TempDir dir;
};

TEST_F(ShellTest, HeadlessPrintsTheAddressAnswersAndEndsCleanOnSignal) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        // The three passes share one fixture. Without this, lines logged in the pass before could
        // satisfy the searches below.
        std::filesystem::remove_all(data_dir());
        Banner b;
        auto p = start(env(), b);
        ASSERT_FALSE(b.token.empty());
        const std::string state = testing::api_call(b, "getState");
        EXPECT_NE(state.find("\"status\":\"disconnected\""), std::string::npos) << state;
        EXPECT_NE(b.proxy_port, 0);

        p->signal(sig);
        // wait() gives -1 for a child ended by a signal, so 0 shows that the program caught it and
        // exited by itself. The log is read only afterwards, when its last line has been written.
        EXPECT_EQ(p->wait(), 0);
        EXPECT_EQ(p->err(), "");
        const auto log = testing::log_lines(data_dir() / "log.txt");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), "==== Quillon v" QUILLON_VERSION " boot (args: [\"" QUILLON_BINARY "\"]) ====");
        EXPECT_EQ(log.back(), "exit clean");
        // These may stand anywhere between first and last line. The address is b.base, which
        // carries no token, in keeping with the check that follows.
        for (const std::string& line : std::vector<std::string>{"seed servers loaded: 150", "headless ready, ui at " + b.base,
                                       "engine: local proxy on 127.0.0.1:" + std::to_string(b.proxy_port)}) {
            EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
        }
        EXPECT_EQ(testing::read_text_file(data_dir() / "log.txt").find(b.token), std::string::npos)
            << "the token reached the log";
    }
}

TEST_F(ShellTest, SecondStartIsRefusedAndDiagStillWorks) {
    Banner b;
    // Has to keep running until the end of the test: the refusals below depend on it, and every
    // start uses the same data folder.
    auto first = start(env(), b);

    Program second({QUILLON_BINARY, "x"}, env(), dir.path());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.err(), k_refusal);
    EXPECT_EQ(second.out(), "");
    auto log = testing::log_lines(data_dir() / "log.txt");
    // Both instances write to this log; the extra argument "x" tells the second one's boot line
    // from the first's.
    const auto boot = std::find(log.begin(), log.end(),
                                "==== Quillon v" QUILLON_VERSION " boot (args: [\"" QUILLON_BINARY "\", \"x\"]) ====");
    ASSERT_NE(boot, log.end());
    // Guards the boot[1] read below, which would otherwise run past the end if the boot line were
    // the last.
    ASSERT_NE(boot + 1, log.end());
    EXPECT_EQ(boot[1], "single-instance: another instance is running");

    // Look-alikes of --diag are plain arguments: refused like any second start.
    Program lookalike({QUILLON_BINARY, "--Diag", "--diag=1"}, env(), dir.path());
    EXPECT_EQ(lookalike.wait(), 0);
    EXPECT_EQ(lookalike.err(), k_refusal);

    Program diag({QUILLON_BINARY, "--diag"}, env(), dir.path());
    EXPECT_EQ(diag.wait(), 0);
    const std::string view = diag.out();
    // The escapes are the UTF-8 bytes of a dash. The space after them matters: a hex escape runs
    // on through hex digits, and the D that follows is one.
    EXPECT_TRUE(view.starts_with("Quillon \xE2\x80\x94 Diagnostics\n")) << view;
    EXPECT_NE(view.find("ms] single-instance: another instance is running\n"), std::string::npos) << view;
    EXPECT_NE(view.find("ms] diag mode requested\n"), std::string::npos) << view;

    // The first instance never noticed.
    EXPECT_NE(testing::api_call(b, "getState").find("\"status\""), std::string::npos);
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
    // Refilling the vector invalidates the boot iterator, which must not be used from here on.
    log = testing::log_lines(data_dir() / "log.txt");
    EXPECT_EQ(log.back(), "exit clean");
}

TEST_F(ShellTest, HelpAndVersionAnswerWithoutStartingOrMakingTheDataFolder) {
    struct Case {
        std::vector<std::string> args;
        std::string out_starts;
    };
    const Case cases[] = {
        {{QUILLON_BINARY, "--help"}, "Usage: quillon [--diag] [--help] [--version]\n"},
        {{QUILLON_BINARY, "--version"}, "Quillon " QUILLON_VERSION "\n"},
        // Wherever they stand, and before --diag or anything unknown.
        {{QUILLON_BINARY, "--unknown", "--version", "--diag"}, "Quillon " QUILLON_VERSION "\n"},
        {{QUILLON_BINARY, "--diag", "--help"}, "Usage: quillon"},
    };
    // Every way of naming the data folder, none of which may appear.
    const EnvChanges e = env({{"HOME", (dir.path() / "home").string()}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Program p(c.args, e, dir.path());
        EXPECT_EQ(p.wait(), 0);
        EXPECT_TRUE(p.out().starts_with(c.out_starts)) << p.out();
        EXPECT_EQ(p.err(), "");
        // The temporary folder itself is never empty, since Program puts its output files there,
        // so the possible data folders are checked by name.
        for (const auto& place : {dir.path() / "appdata", dir.path() / "xdg", dir.path() / "home",
                                  dir.path() / "quillon-data"}) {
            EXPECT_FALSE(std::filesystem::exists(place)) << place;
        }
    }
    // A look-alike is an ordinary argument: the program starts as usual.
    Banner b;
    // Comes after the loop because a real start creates the appdata folder, which the loop
    // requires to be absent.
    auto p = start(env(), b);
    Program lookalike({QUILLON_BINARY, "--Help", "--version=1", "-h"}, env(), dir.path());
    EXPECT_EQ(lookalike.wait(), 0);
    EXPECT_EQ(lookalike.err(), k_refusal);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
}

TEST_F(ShellTest, DataFolderFollowsAppdataElseXdgElseHome) {
    const auto root = dir.path();
    struct Case {
        const char* name;
        EnvChanges env;
        std::filesystem::path expected;
    };
    // Each case removes the variables that rank above the one it tests. The first leaves
    // XDG_CONFIG_HOME at its default from env(), so it also shows APPDATA winning over it.
    const Case cases[] = {
        {"APPDATA", {{"APPDATA", (root / "a").string()}}, root / "a" / "Quillon"},
        {"XDG_CONFIG_HOME", {{"APPDATA", std::nullopt}, {"XDG_CONFIG_HOME", (root / "x").string()}},
         root / "x" / "Quillon"},
        {"HOME",
         {{"APPDATA", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", (root / "h").string()}},
         root / "h" / ".config" / "Quillon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Banner b;
        auto p = start(env(c.env), b);
        // A changed choice writes the settings file.
        EXPECT_NE(testing::api_call(b, "setLang", "{\"lang\":\"de\"}").find("\"ok\":true"), std::string::npos);
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
        // A missing file reads as empty text, so settings written to some other folder fail here
        // too.
        EXPECT_NE(testing::read_text_file(c.expected / "config.json").find("\"de\""), std::string::npos);
        const auto log = testing::log_lines(c.expected / "log.txt");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "exit clean");
        EXPECT_TRUE(std::filesystem::exists(c.expected / "instance.lock"));
        // The folder and everything the run left in it are the user's alone.
        EXPECT_EQ(mode_of(c.expected), 0700u);
        // Visits direct entries only, not what lies inside a subfolder. The modes must match
        // exactly: 0600 for log.txt, 0700 for a folder.
        for (const auto& entry : std::filesystem::directory_iterator(c.expected)) {
            EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
        }
    }
}

}  // namespace
}  // namespace quillon
