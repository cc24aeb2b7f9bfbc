// One entry of a KDE configuration file read and edited as text: everything else in the
// file stays byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sysproxy/kconfig_text.h"

namespace quillon {
namespace {

constexpr const char* k_group = "Proxy Settings";

TEST(KconfigText, ReadsTheLastOccurrenceOfTheKeyInItsOwnGroupRaw) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"plain", "[Proxy Settings]\nProxyType=1\n", "1"},
        {"spaces around the sign", "[Proxy Settings]\n  ProxyType = 2 \n", "2"},
        {"raw escapes", "[Proxy Settings]\nProxyType=\\s1\\n\n", "\\s1\\n"},
        {"other group", "[Cache]\nProxyType=1\n", std::nullopt},
        {"immutable group is another", "[Proxy Settings][$i]\nProxyType=1\n", std::nullopt},
        {"subgroup is another", "[Proxy Settings][Sub]\nProxyType=1\n", std::nullopt},
        {"localised key is another", "[Proxy Settings]\nProxyType[de]=1\n", std::nullopt},
        {"comment", "[Proxy Settings]\n#ProxyType=1\n", std::nullopt},
        {"last wins across repeated groups", "[Proxy Settings]\nProxyType=1\n[Cache]\nx=1\n[Proxy Settings]\nProxyType=3\n",
         "3"},
        {"no line end, CR LF", "[Proxy Settings]\r\nProxyType=4", "4"},
        {"empty value", "[Proxy Settings]\nNoProxyFor=\nProxyType=\n", ""},
        {"empty file", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kconfig_entry(c.text, k_group, "ProxyType"), c.value) << c.name;
    }
}

TEST(KconfigText, WritesInPlaceAddsWhereMissingAndRemovesEveryOccurrence) {
    struct Case {
        const char* name;
        const char* before;
        std::optional<std::string> value;
        const char* after;
    };
    const Case cases[] = {
        {"rewrite in place", "# head\n[Proxy Settings]\nA=1\nProxyType=0\nB=2\n[Cache]\nC=3\n", "1",
         "# head\n[Proxy Settings]\nA=1\nProxyType=1\nB=2\n[Cache]\nC=3\n"},
        {"new key after the group's last entry", "[Proxy Settings]\nA=1\n\n[Cache]\nC=3\n", "1",
         "[Proxy Settings]\nA=1\nProxyType=1\n\n[Cache]\nC=3\n"},
        {"new key in an empty group", "[Proxy Settings]\n[Cache]\nC=3\n", "1",
         "[Proxy Settings]\nProxyType=1\n[Cache]\nC=3\n"},
        {"new group at the end", "[Cache]\nC=3\n", "1", "[Cache]\nC=3\n\n[Proxy Settings]\nProxyType=1\n"},
        {"new group, no line end", "[Cache]\nC=3", "1", "[Cache]\nC=3\n\n[Proxy Settings]\nProxyType=1\n"},
        {"new file", "", "1", "[Proxy Settings]\nProxyType=1\n"},
        {"last of repeated keys rewritten, the others go", "[Proxy Settings]\nProxyType=0\nProxyType=2\n", "1",
         "[Proxy Settings]\nProxyType=1\n"},
        {"remove", "[Proxy Settings]\nA=1\nProxyType=1\n[Cache]\nProxyType=9\n", std::nullopt,
         "[Proxy Settings]\nA=1\n[Cache]\nProxyType=9\n"},
        {"remove what is absent", "[Cache]\nC=3", std::nullopt, "[Cache]\nC=3"},
        {"CR LF lines kept", "[Proxy Settings]\r\nA=1\r\n", "1", "[Proxy Settings]\r\nA=1\r\nProxyType=1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kconfig_with_entry(c.before, k_group, "ProxyType", c.value), c.after) << c.name;
    }
}

TEST(KconfigText, AddedThenRemovedLeavesTheFileAsItWas) {
    const std::string before = "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/wpad.dat\n\n[Cache]\nC=3\n";
    std::string text = kconfig_with_entry(before, k_group, "httpProxy", "http://127.0.0.1 4000");
    text = kconfig_with_entry(text, k_group, "httpProxy", std::nullopt);
    EXPECT_EQ(text, before);
}

}  // namespace
}  // namespace quillon
