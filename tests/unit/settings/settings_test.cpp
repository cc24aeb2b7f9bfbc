/*
 * Checks how settings turn into JSON text and back, and how they reach config.json in the data
 * folder. The parse tests feed tables of text to parse_settings and expect either a whole Settings
 * or nothing; the serialize test pins exact bytes and parses them back. The file tests each start
 * with a TempDataDir, then save, load and look at the folder itself, so that a stray temporary
 * file or a half-written config.json shows up. Two scenarios are made hostile on purpose: a write
 * that cannot finish and a link planted in the folder.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_data_dir.h"

namespace quillon {
namespace {

// The names in a folder, sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make them comparable with
    // an expected list.
    std::sort(names.begin(), names.end());
    return names;
}

Settings with_lang(std::string lang) {
    Settings s;
    s.lang = std::move(lang);
    return s;
}

TEST(SettingsParse, ValidFilesGiveTheirValues) {
    // The spaces around the source address are part of the expected value: parsing must not trim
    // strings.
    Settings full{"fa", true, " https://sub.example/x ", "vless|1.2.3.4|443|A"};
    const struct {
        const char* text;
        Settings expected;
    } cases[] = {
        {R"({"lang":"de"})", with_lang("de")},
        {"{}", Settings{}},
        {" \n{\"lang\":\"x\"}\r\n\t ", with_lang("x")},
        {R"({"lang":"fa","auto_connect":true,"custom_source":" https://sub.example/x ",)"
         R"("selected_key":"vless|1.2.3.4|443|A"})",
         full},
        {R"({"extra":{"deep":[1,2,{"lang":null}]},"lang":"it","n":1.5e3})", with_lang("it")},
        {R"({"lang":"\u00e9\n\"q\""})", with_lang("\xC3\xA9\n\"q\"")},
        {R"({"start_at_login":true})", Settings{"en", false, "", "", true}},
        {R"({"start_at_login":false,"auto_connect":true})", Settings{"en", true, "", "", false}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_settings(c.text);
        // Stops here on an empty result, since the next line dereferences it.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(SettingsParse, BrokenFilesGiveNothing) {
    // One bad known key costs the whole file: a valid lang next to a wrongly typed auto_connect
    // still gives nothing, and a repeated key is refused even when both values agree. The entries
    // are std::string so that the last can carry its NUL: 13 characters of valid JSON plus one
    // zero byte make the 14.
    const std::string cases[] = {
        "",
        "   \n",
        "\xEF\xBB\xBF{\"lang\":\"de\"}",
        R"({"lang":"de","auto_connect":"yes"})",
        R"({"lang":null})",
        R"({"lang":"de","lang":"fr"})",
        R"({"auto_connect":true,"auto_connect":true})",
        R"({"lang":"de"} x)",
        R"({"lang":"de"}{})",
        R"({"custom_source":["a"]})",
        R"({"selected_key":{}})",
        R"({"auto_connect":1})",
        R"({"start_at_login":"true"})",
        R"({"start_at_login":true,"start_at_login":true})",
        R"(["lang"])",
        R"("de")",
        "{\"lang\":\"\xFF\"}",
        R"({"lang":"de")",
        std::string("{\"lang\":\"de\"}\0", 14),
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_settings(text).has_value()) << text;
}

TEST(SettingsParse, HostileInputIsBounded) {
    // Each text is 1 MiB of a single character, so none is ever a complete object.
    for (const char c : {'[', '{', '"', '\0'}) {
        EXPECT_FALSE(parse_settings(std::string(1 << 20, c)).has_value()) << int(c);
    }
    // Well-formed JSON under an unknown key, so it must be accepted; a parser that used a stack
    // frame per bracket would need 100000 of them to skip it.
    std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(parse_settings(deep).has_value());
}

TEST(SettingsSerialize, ExactBytes) {
    EXPECT_EQ(serialize_settings(Settings{}),
              "{\n  \"lang\": \"en\",\n  \"auto_connect\": false,\n  \"custom_source\": \"\",\n"
              "  \"selected_key\": \"\"\n}");
    Settings s{"q\"\\\b\f\n\r\t\x01\x1f\xC3\xA9/", true, "", ""};
    EXPECT_EQ(serialize_settings(s),
              "{\n  \"lang\": \"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\xC3\xA9/\",\n"
              "  \"auto_connect\": true,\n  \"custom_source\": \"\",\n  \"selected_key\": \"\"\n}");
    EXPECT_EQ(parse_settings(serialize_settings(s)), s);
    // Start at login is written only while it is on, last.
    Settings login;
    login.start_at_login = true;
    EXPECT_EQ(serialize_settings(login),
              "{\n  \"lang\": \"en\",\n  \"auto_connect\": false,\n  \"custom_source\": \"\",\n"
              "  \"selected_key\": \"\",\n  \"start_at_login\": true\n}");
    EXPECT_EQ(parse_settings(serialize_settings(login)), login);
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SettingsFile, LoadSaveRoundTripDropsUnknownKeysAndKeepsSelectedKey) {
    testing::TempDataDir data;
    EXPECT_EQ(load_settings(), Settings{});  // no file yet
    // An ofstream does not create missing folders. The temporary one below closes at the end of
    // its statement, so the text is on disk before the load.
    std::filesystem::create_directories(data.dir());
    std::ofstream(data.file("config.json")) << R"({"selected_key":"k|a|1|n","future":[1],"lang":"tr"})";
    Settings s = load_settings();
    EXPECT_EQ(s.lang, "tr");
    EXPECT_EQ(s.selected_key, "k|a|1|n");
    s.auto_connect = true;
    save_settings(s);
    EXPECT_EQ(read_text(data.file("config.json")), serialize_settings(s));
    EXPECT_EQ(load_settings(), s);
    EXPECT_EQ(file_names(data.dir()), std::vector<std::string>{"config.json"}) << "a temporary file was left";
}

TEST(SettingsFile, FailedSaveLeavesTheOldFileWhole) {
    testing::TempDataDir data;
    save_settings(with_lang("de"));
    const std::string before = read_text(data.file("config.json"));
    {
#ifdef _WIN32
        // Open without delete sharing: the new file cannot take the old one's place.
        std::ifstream held(data.file("config.json"));
#else
        // Too small a file size limit makes the write fail, even for root.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit low = old_limit;
        // Eight bytes end inside the first key of the JSON. With SIGXFSZ ignored, going past the
        // limit makes the write return an error instead of killing the process. Just the soft
        // limit is lowered, so it can be raised again without privileges.
        low.rlim_cur = 8;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        // Both settings belong to the whole process, so they are put back when the block ends,
        // before the checks below and later tests. The limit goes first, so that the old signal
        // handling never meets the low limit.
        struct Restore {
            rlimit limit;
            decltype(old_handler) handler;
            ~Restore() {
                ::setrlimit(RLIMIT_FSIZE, &limit);
                std::signal(SIGXFSZ, handler);
            }
        } restore{old_limit, old_handler};
#endif
        save_settings(with_lang("fr"));
    }
    EXPECT_EQ(read_text(data.file("config.json")), before);
    EXPECT_EQ(load_settings(), with_lang("de"));
    EXPECT_EQ(file_names(data.dir()), std::vector<std::string>{"config.json"}) << "a temporary file was left";
}

#ifndef _WIN32
// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission bits, which lets a plain file compare equal to 0600.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// In a shared data folder a link planted under the temporary file's name (the one an
// earlier version always used) would take the settings into the file it points at.
TEST(SettingsFile, SaveIsTheUsersAloneAndNeverWritesThroughALink) {
    testing::TempDataDir data;
    std::filesystem::create_directories(data.dir());
    const std::filesystem::path victim = data.appdata() / "victim.txt";
    std::ofstream(victim) << "precious";
    std::filesystem::create_symlink(victim, data.file("config.json.tmp"));

    save_settings(with_lang("de"));
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_EQ(load_settings(), with_lang("de"));
    EXPECT_EQ(mode_of(data.file("config.json")), 0600u);
}
#endif

}  // namespace
}  // namespace quillon
