#include "core/fatal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/message_box.h"
#include "temp_data_dir.h"

namespace quillon {
namespace {

// Globals because the presenter is a plain function that cannot capture. The worker thread writes
// them, so they are read only after the join.
std::string g_box_title, g_box_text;
void capture_box(std::string_view title, std::string_view text) {
    g_box_title = title;
    g_box_text = text;
}

class FatalReport : public ::testing::Test {
protected:
    void SetUp() override { set_message_box_presenter(&capture_box); }
    // Takes the capture out again so that later tests do not write to these strings.
    void TearDown() override { set_message_box_presenter(nullptr); }

    std::string log_text() const {
        std::ifstream in(data_.file("log.txt"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testing::TempDataDir data_;
};

TEST_F(FatalReport, AssertOnWorkerThreadIsReportedAndEndsOnlyThatTask) {
    int line = 0;
    bool finished = false;
    std::thread worker([&] {
        finished = run_task_root([&] {
            line = __LINE__ + 1;
            QUILLON_ASSERT(1 + 1 == 3, "catalogue index out of range");
        });
    });
    worker.join();
    EXPECT_FALSE(finished);
    const std::string details =
        "catalogue index out of range\nat " + std::string(__FILE__) + ":" + std::to_string(line);
    // One line in the log, the location after an escaped line break.
    const std::string logged =
        "catalogue index out of range\\nat " + std::string(__FILE__) + ":" + std::to_string(line);
    EXPECT_NE(log_text().find("ms] PANIC: " + logged + "\n"), std::string::npos) << log_text();
    EXPECT_EQ(g_box_title, "Quillon");
    EXPECT_EQ(g_box_text, "An internal error occurred and the app had to stop.\n\n" + details +
                              "\n\nA diagnostic log was saved to:\n%APPDATA%\\Quillon\\log.txt");
}

TEST_F(FatalReport, OtherExceptionsHaveNoLocation) {
    EXPECT_FALSE(run_task_root([] { throw std::runtime_error("spawn engine thread"); }));
    EXPECT_NE(g_box_text.find("\n\nspawn engine thread\nat ?\n\n"), std::string::npos);
    // A thrown int has no message to show, so a fixed text takes its place.
    EXPECT_FALSE(run_task_root([] { throw 42; }));
    EXPECT_NE(g_box_text.find("\n\nunknown panic\nat ?\n\n"), std::string::npos);
    EXPECT_TRUE(run_task_root([] {}));
}

TEST(FatalReportDeath, TerminateHandlerReportsThenEndsNonZero) {
    testing::TempDataDir data;
    // The block runs in a child process, so neither the handler nor the exit reaches the other
    // tests. The pattern is matched against the child's stderr.
    EXPECT_EXIT(
        {
            install_internal_error_report();
            std::thread([] { throw std::runtime_error("escaped"); }).join();
        },
        ::testing::ExitedWithCode(k_internal_error_exit_status), "escaped\nat \\?");
}

}  // namespace
}  // namespace quillon
