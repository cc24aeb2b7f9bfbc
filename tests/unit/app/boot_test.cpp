/*
 * Pins the exact text format_boot_args makes from an argument list.
 */
#include "app/boot.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(BootLine, ArgumentsAreQuotedAndEscaped) {
    EXPECT_EQ(format_boot_args({"C:\\Apps\\Quillon.exe"}), R"(["C:\\Apps\\Quillon.exe"])");
    EXPECT_EQ(format_boot_args({"/usr/bin/quillon", "--diag", "a \"b\"", "t\tn\n\x01"}),
              R"(["/usr/bin/quillon", "--diag", "a \"b\"", "t\tn\n\u{1}"])");
    EXPECT_EQ(format_boot_args({}), "[]");
}

}  // namespace
}  // namespace quillon
