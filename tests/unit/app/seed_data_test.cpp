// The data compiled into the default build: the start-up server list and the
// subscription source groups.

#include "app/builtin_data.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "uri/share_link.h"

namespace quillon {
namespace {

// The four octets of a dotted IPv4 literal, or nothing.
std::optional<std::array<int, 4>> ipv4_octets(std::string_view text) {
    // Zero-filled so that no octet is read uninitialised, whatever from_chars leaves behind on a
    // failed parse.
    std::array<int, 4> octets{};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) {
            // With three octets such as "1.2.3" the fourth round finds p at the end and returns
            // nothing instead of reading past the text.
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        // from_chars takes no white space and no plus sign but does take a minus, hence the check
        // below zero; 256 parses and then fails the upper bound.
        const auto [next, ec] = std::from_chars(p, end, octets[i]);
        if (ec != std::errc{} || next == p || octets[i] < 0 || octets[i] > 255) return std::nullopt;
        p = next;
    }
    // Text left after the fourth octet is refused: "1.2.3.4.5" stops here with ".5" unread.
    if (p != end) return std::nullopt;
    return octets;
}

// The transports the tunnel can carry; a seed entry outside them could never connect.
bool tunnel_supports(const ServerConfig& s) {
    if (s.protocol == "vless")
        return s.flow.empty() && (s.security == "none" || s.security == "tls") &&
               (s.transport == "tcp" || s.transport == "ws");
    if (s.protocol == "trojan") return s.security == "tls" && (s.transport == "tcp" || s.transport == "ws");
    // Only the cipher is checked for ss; transport and security are not looked at.
    if (s.protocol == "ss") return s.method == "aes-128-gcm" || s.method == "aes-256-gcm";
    return false;
}

TEST(SeedList, IsAsciiLinesEndedByCrLf) {
    const std::string_view text = embedded::seed_list();
    // The byte count is pinned, so a change to the list that alters its length needs this number
    // updated, and the line and protocol counts if entries come or go.
    EXPECT_EQ(text.size(), 28199u);
    // The unsigned type matters: as a signed char, a byte of 0x80 or more would be negative and
    // pass the comparison.
    for (const unsigned char c : text) ASSERT_LT(c, 0x80) << "non-ASCII byte in the seed list";
    ASSERT_TRUE(text.ends_with("\r\n"));

    std::size_t lines = 0;
    // Each round moves start just past a line feed. Since the text ends in one, the last round
    // leaves start equal to the size and the loop ends.
    for (std::size_t start = 0; start < text.size(); ++lines) {
        const std::size_t lf = text.find('\n', start);
        ASSERT_NE(lf, std::string_view::npos);
        const std::string_view line = text.substr(start, lf - start);
        ASSERT_TRUE(line.ends_with('\r')) << "line " << lines + 1 << " lacks its CR";
        const std::string_view body = line.substr(0, line.size() - 1);
        // The CR that ends the line is already cut off, so one found here would be a stray in the
        // middle of an entry.
        EXPECT_EQ(body.find('\r'), std::string_view::npos) << "line " << lines + 1;
        EXPECT_FALSE(body.empty()) << "blank line " << lines + 1;
        EXPECT_FALSE(body.starts_with("#") || body.starts_with("//")) << "comment line " << lines + 1;
        EXPECT_NE(body.find('#'), std::string_view::npos) << "line " << lines + 1 << " has no name";
        start = lf + 1;
    }
    EXPECT_EQ(lines, 150u);
}

TEST(SeedList, ParsesIntoUsableLoopbackServers) {
    const std::vector<ServerConfig> servers = parse_server_list(embedded::seed_list());
    // Equal to the number of lines, so no entry was dropped while parsing.
    ASSERT_EQ(servers.size(), 150u);

    std::map<std::string, int> per_protocol;
    std::set<std::string> keys;
    for (const ServerConfig& s : servers) {
        const std::string key = server_key(s);
        ++per_protocol[s.protocol];
        keys.insert(key);

        EXPECT_TRUE(tunnel_supports(s)) << key;
        const auto octets = ipv4_octets(s.address);
        // Must end the test on failure, because the next check dereferences the optional.
        ASSERT_TRUE(octets.has_value()) << key;
        EXPECT_EQ((*octets)[0], 127) << key;
        EXPECT_NE(s.address, "127.0.0.1") << key;
        EXPECT_NE(s.port, 0) << key;
        // A name taken from the fragment, not the address fallback, led by a flag.
        EXPECT_FALSE(s.name.empty()) << key;
        EXPECT_NE(s.name, s.address) << key;
        EXPECT_EQ(s.cc.size(), 2u) << key;
        EXPECT_FALSE((s.protocol == "ss" ? s.password : s.credential).empty()) << key;
    }
    // The counts add up to 150, and comparing whole maps also fails on a protocol that is not
    // named here.
    const std::map<std::string, int> expected{{"vless", 69}, {"trojan", 67}, {"ss", 14}};
    EXPECT_EQ(per_protocol, expected);
    // The set merges equal keys, so one repeated key would leave 149 against 150 servers.
    EXPECT_EQ(keys.size(), servers.size()) << "two seed entries share a server key";
}

TEST(SourceGroups, AreOneSevenAndTwoHttpsUrls) {
    const auto groups = builtin_source_groups();
    // Has to stop the test on a mismatch, as g indexes the three-element sizes array below.
    ASSERT_EQ(groups.size(), 3u);
    const std::size_t sizes[] = {1, 7, 2};
    std::set<std::string> seen;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        EXPECT_EQ(groups[g].size(), sizes[g]) << "group " << g;
        for (const std::string& url : groups[g]) {
            EXPECT_TRUE(url.starts_with("https://")) << url;
            EXPECT_GT(url.size(), std::string_view("https://").size()) << url;
            // The set spans all groups, so a URL repeated in a different group fails as well.
            EXPECT_TRUE(seen.insert(url).second) << "listed twice: " << url;
        }
    }
}

}  // namespace
}  // namespace quillon
