/*
 * Checks the text of the log viewer: the whole log up to 2,200 characters, the last 2,200 under a
 * heading beyond that, or a message with the error and the path if there is no log.
 */
#include "core/diag.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_data_dir.h"

namespace quillon {
namespace {

TEST(DiagViewer, ShowsWholeLogOrItsLastCharacters) {
    testing::TempDataDir data;
    const std::string path = data.file("log.txt").string();
    const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
    std::string many_euros;
    for (int i = 0; i < 2000; ++i) many_euros += euro;
    // The limit counts characters, not bytes: 2,000 euro signs are 6,000 bytes and still shown
    // whole. In the "ab" case, 2,202 characters lose exactly the first two.
    const struct {
        std::string log;
        std::string shown;
    } cases[] = {
        {std::string(2200, 'x'), std::string(2200, 'x') + "\n"},
        {"y" + std::string(2200, 'x'), "(last part of " + path + ")\n" + std::string(2200, 'x')},
        {many_euros, many_euros + "\n"},
        {"ab" + euro + std::string(2199, 'z'), "(last part of " + path + ")\n" + euro + std::string(2199, 'z')},
        {"", "\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(data.dir());
        // The temporary stream closes at the end of this statement, so the log is on disk before
        // the viewer reads it.
        std::ofstream(data.file("log.txt"), std::ios::binary) << c.log;
        EXPECT_EQ(diag_viewer_text(), c.shown) << c.log.size();
    }
}

TEST(DiagViewer, MissingLogNamesTheErrorAndPath) {
    testing::TempDataDir data;
#ifdef _WIN32
    // The system's wording differs between Windows releases (and wine); where it goes does not.
    const std::string text = diag_viewer_text();
    const std::string tail = ").\nPath: " + data.file("log.txt").string();
    EXPECT_TRUE(text.starts_with("No log yet (") && text.ends_with(tail)) << text;
    // Strictly longer than both fixed parts, so some system wording must stand between them.
    EXPECT_GT(text.size(), std::string("No log yet (").size() + tail.size()) << text;
#else
    EXPECT_EQ(diag_viewer_text(),
              "No log yet (No such file or directory).\nPath: " + data.file("log.txt").string());
#endif
}

}  // namespace
}  // namespace quillon
