#include "core/app_log.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/utf8.h"
#include "temp_data_dir.h"

namespace quillon {
namespace {

std::string read_text(const std::filesystem::path& p) {
    // Binary mode keeps Windows from translating line ends, so sizes and offsets match the bytes
    // on disk.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& s) {
    // TempDataDir does not create its folder, and opening the stream would fail without it.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last line feed is not returned, so an unfinished last line would be left out.
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(s.substr(start, nl - start));
    }
    return lines;
}

TEST(AppLogFormat, StampIsRightAlignedInSixColumnsAndNeverCut) {
    const struct {
        std::uint64_t ms;
        const char* message;
        const char* line;
    } cases[] = {
        {0, "boot", "[     0ms] boot\n"},
        {1500, "x", "[  1500ms] x\n"},
        {999999, "", "[999999ms] \n"},
        {1000000, "late", "[1000000ms] late\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(AppLog::format_line(c.ms, c.message), c.line);
}

// Text from outside (a page's log line, a server's name) must not end the line and start
// one that reads like ours.
TEST(AppLogFormat, ControlCharactersAreEscapedSoOneCallIsOneLine) {
    using namespace std::string_literals;
    const struct {
        std::string message;
        std::string written;
    } cases[] = {
        {"x\nconnect: SUCCESS via 1.2.3.4:443 (9 ms)", "x\\nconnect: SUCCESS via 1.2.3.4:443 (9 ms)"},
        {"a\r\n[    12ms] b", "a\\r\\n[    12ms] b"},
        {"\t\x1b[31mred\x7f", "\\t\\x1b[31mred\\x7f"},
        {"nul\0end"s, "nul\\x00end"},
        // C1 controls (NEL ends lines in some viewers), the line and paragraph separators.
        {"\xC2\x85\xC2\x9F\xE2\x80\xA8\xE2\x80\xA9", "\\u0085\\u009f\\u2028\\u2029"},
        // Bytes that are not UTF-8 keep the file UTF-8.
        {"bad \xFF\xC3", "bad \\xff\\xc3"},
        {"C:\\Users\\\u00e9 \xC2\xA0 \u20ac", "C:\\Users\\\u00e9 \xC2\xA0 \u20ac"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppLog::escape_message(c.message), c.written) << c.message;
        EXPECT_EQ(AppLog::format_line(7, c.message), "[     7ms] " + c.written + "\n") << c.message;
    }
}

TEST(AppLogFile, CreatesMissingFolderAndAppendsLines) {
    testing::TempDataDir data;
    ASSERT_FALSE(std::filesystem::exists(data.dir()));
    AppLog::log("first");
    AppLog::log("two\nlines");
    const std::string text = read_text(data.file("log.txt"));
    const std::regex shape(R"(\[ *\d+ms\] first\n\[ *\d+ms\] two\\nlines\n)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(AppLogFile, HalvesOnlyPastThreshold) {
    testing::TempDataDir data;
    const struct {
        std::size_t size;
        std::size_t kept;
    } cases[] = {{32768, 32768}, {32769, 16385}, {40000, 20000}};
    for (const auto& c : cases) {
        std::string content(c.size, 'a');
        for (std::size_t i = 0; i < c.size; i += 100) content[i] = '\n';
        write_text(data.file("log.txt"), content);
        // The size is judged before the new line is added: 32,768 bytes are kept whole although
        // this write takes the file past the threshold.
        AppLog::log("next");
        const std::string text = read_text(data.file("log.txt"));
        // The old content holds only "a" and line feeds, so the last bracket opens the new entry.
        const std::string old_part = text.substr(0, text.rfind('['));
        EXPECT_EQ(old_part, content.substr(c.size - c.kept)) << c.size;
        EXPECT_TRUE(text.ends_with("ms] next\n"));
    }
}

TEST(AppLogFile, CutMovesToCharacterBoundary) {
    // 16,385 "é" (two bytes each) = 32,770 bytes; the middle falls inside a character.
    std::string content;
    for (int i = 0; i < 16385; ++i) content += "\xC3\xA9";
    ASSERT_EQ((content.size() / 2) % 2, 1u);
    const std::string_view kept = AppLog::kept_half(content);
    EXPECT_TRUE(is_valid_utf8(kept));
    EXPECT_EQ(kept.size(), content.size() / 2 - 1);

    testing::TempDataDir data;
    write_text(data.file("log.txt"), content);
    AppLog::log("after");
    EXPECT_TRUE(is_valid_utf8(read_text(data.file("log.txt"))));
}

#ifndef _WIN32
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The data folder may be a shared one (APPDATA pointing anywhere): the log is its user's
// alone, and a link planted in its place does not carry the lines into another file.
TEST(AppLogFile, IsTheUsersAloneAndNeverWrittenThroughALink) {
    testing::TempDataDir data;
    AppLog::log("first");
    EXPECT_EQ(mode_of(data.dir()), 0700u);
    EXPECT_EQ(mode_of(data.file("log.txt")), 0600u);

    // A log that an older version left readable by others is the user's alone again.
    ASSERT_EQ(::chmod(data.file("log.txt").c_str(), 0644), 0);
    AppLog::log("second");
    EXPECT_EQ(mode_of(data.file("log.txt")), 0600u);

    const std::filesystem::path victim = data.appdata() / "victim.txt";
    write_text(victim, "precious\n");
    std::filesystem::remove(data.file("log.txt"));
    std::filesystem::create_symlink(victim, data.file("log.txt"));
    AppLog::log("through the link");
    EXPECT_EQ(read_text(victim), "precious\n");
    EXPECT_TRUE(std::filesystem::is_symlink(data.file("log.txt")));
}
#endif

// Writers log "w{writer} n{index}" lines; the checker finds every line exactly once and
// nothing else, so a lost line or two lines mixed into each other both show up.
void log_lines(int writer, int count) {
    for (int i = 0; i < count; ++i) {
        // Appended, not `"w" + ...`: g++ 12 at -O3 takes that insert at the front for an
        // overlapping copy (-Wrestrict).
        std::string line = "w";
        line += std::to_string(writer);
        line += " n";
        line += std::to_string(i);
        line += ' ';
        line.append(8, static_cast<char>('a' + writer));
        AppLog::log(line);
    }
}

void run_threads(int first_writer, int threads, int count) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(log_lines, first_writer + t, count);
    for (auto& t : pool) t.join();
}

#ifndef _WIN32  // forks its writer processes
TEST(AppLogConcurrency, ThreadsAndProcessesLoseAndMixNothing) {
    testing::TempDataDir data;
    // A line takes about 27 bytes, so 720 of them come to roughly 19 KB. A trim would drop lines
    // and look like a loss.
    constexpr int k_per_writer = 90;  // 8 writers stay under the trim threshold
    // Two processes with four threads each, all writing at once.
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child runs writers 0 to 3 or 4 to 7 and leaves through _exit, which skips
        // destructors and the rest of the test run; those belong to the parent.
        if (pid == 0) {
            run_threads(p * 4, 4, k_per_writer);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = read_text(data.file("log.txt"));
    ASSERT_LE(text.size(), AppLog::k_trim_threshold) << "test would be cut by a trim";
    // The back-reference asks for the same letter eight times in all, so a line with another
    // writer's bytes in its tail does not match.
    const std::regex shape(R"(\[ *\d+ms\] w(\d) n(\d+) ([a-h])\3{7})");
    std::map<std::pair<int, int>, int> seen;
    for (const auto& line : split_lines(text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << "mixed line: " << line;
        const int writer = std::stoi(m[1]);
        EXPECT_EQ(m[3].str()[0], 'a' + writer) << line;
        ++seen[{writer, std::stoi(m[2])}];
    }
    // The number of distinct keys shows that nothing is missing, and the counts after it that
    // nothing was written twice.
    EXPECT_EQ(seen.size(), 8u * k_per_writer);
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key.first << "/" << key.second;
}
#endif

TEST(AppLogConcurrency, TrimsUnderContentionKeepWholeLines) {
    testing::TempDataDir data;
    run_threads(0, 8, 400);  // ~120 KB in all: several trims while others append
    const std::string text = read_text(data.file("log.txt"));
    // One line may land on a file just at the threshold; at about 28 bytes it fits well within the
    // 64 allowed.
    EXPECT_LE(text.size(), AppLog::k_trim_threshold + 64);
    auto lines = split_lines(text);
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // a trim may leave a fragment in front
    // Trims only ever drop the front of the file, so each writer's surviving lines must
    // be a gap-free run of its indices.
    const std::regex shape(R"(\[ *\d+ms\] w(\d) n(\d+) ([a-h])\3{7})");
    std::map<int, int> last_index;
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int writer = std::stoi(m[1]), index = std::stoi(m[2]);
        // A writer's first surviving index can be any number, since earlier ones may have been
        // trimmed. After 57, only 58 is accepted, which also catches repeats and changes of order.
        if (auto it = last_index.find(writer); it != last_index.end()) {
            EXPECT_EQ(index, it->second + 1) << "gap in writer " << writer;
        }
        last_index[writer] = index;
    }
    EXPECT_FALSE(last_index.empty());
}

}  // namespace
}  // namespace quillon
