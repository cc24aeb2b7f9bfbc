#include "app/boot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "temp_data_dir.h"

namespace quillon {
namespace {

TEST(BootLine, ArgumentsAreQuotedAndEscaped) {
    EXPECT_EQ(format_boot_args({"C:\\Apps\\Quillon.exe"}), R"(["C:\\Apps\\Quillon.exe"])");
    EXPECT_EQ(format_boot_args({"/usr/bin/quillon", "--diag", "a \"b\"", "t\tn\n\x01"}),
              R"(["/usr/bin/quillon", "--diag", "a \"b\"", "t\tn\n\u{1}"])");
    EXPECT_EQ(format_boot_args({}), "[]");
}

struct RunResult {
    int status;
    std::string out;
    std::string log;
};

RunResult run_quillon(const testing::TempDataDir& data, const std::string& args) {
    const std::string cmd = std::string(QUILLON_BINARY) + " " + args + " 2>&1";
    RunResult r{};
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
    r.status = ::pclose(pipe);
    std::ifstream in(data.file("log.txt"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    r.log = ss.str();
    return r;
}

TEST(BootProgram, PlainStartLoadsTheSeedList) {
    testing::TempDataDir data;
    const RunResult r = run_quillon(data, "--verbose");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.log.find("ms] ==== Quillon v1.6.13 boot (args: [\"" QUILLON_BINARY "\", \"--verbose\"]) ====\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("ms] seed servers loaded: 150\n"), std::string::npos) << r.log;
    EXPECT_TRUE(r.log.starts_with("[     0ms] ") || r.log.starts_with("[     1ms] ")) << r.log;
}

TEST(BootProgram, DiagSelectedOnlyByTheExactArgument) {
    testing::TempDataDir data;
    RunResult r = run_quillon(data, "--Diag --diag=1");
    EXPECT_EQ(r.log.find("diag mode requested"), std::string::npos);
    r = run_quillon(data, "x --diag");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.log.find("ms] diag mode requested\n"), std::string::npos);
    EXPECT_EQ(r.log.find("seed servers loaded", r.log.find("diag mode")), std::string::npos);
    EXPECT_TRUE(r.out.starts_with("Quillon \xE2\x80\x94 Diagnostics\n")) << r.out;
    EXPECT_NE(r.out.find("ms] diag mode requested\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quillon
