/*
 * Checks how a host string is sorted into IPv4 literal, IPv6 literal or name, and how the result
 * is laid out as an address block. Classification has no failure result: text that is not a
 * well-formed literal, even an empty string, comes back as a name. The same block writer serves
 * two protocols through a table of type numbers passed in by the caller. The last test covers the
 * one limit on names, which is set by the single length byte.
 */
#include "proto/target_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct HostCase {
    const char* host;
    HostKind kind;
    Bytes ip;  // the address bytes for a literal
};

TEST(TargetAddress, ClassifiesLiteralsAndNames) {
    const HostCase cases[] = {
        {"1.2.3.4", HostKind::ipv4, {1, 2, 3, 4}},
        {"255.255.255.255", HostKind::ipv4, {255, 255, 255, 255}},
        {"0.0.0.0", HostKind::ipv4, {0, 0, 0, 0}},
        {"256.1.1.1", HostKind::domain, {}},
        {"01.2.3.4", HostKind::domain, {}},  // leading zero: not a literal
        {"1.2.3", HostKind::domain, {}},
        {"1.2.3.4.", HostKind::domain, {}},
        {"2001:db8::1", HostKind::ipv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::", HostKind::ipv6, Bytes(16, 0)},
        {"::1", HostKind::ipv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"FE80:0:0:0:0:0:0:AB", HostKind::ipv6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab}},
        {"::ffff:1.2.3.4", HostKind::ipv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
        {"1::2::3", HostKind::domain, {}},
        {"1:2:3:4:5:6:7", HostKind::domain, {}},
        {"1:2:3:4:5:6:7:8:9", HostKind::domain, {}},
        {"1:2:3:4::5:6:7:8", HostKind::domain, {}},  // "::" must stand for a group
        {"12345::1", HostKind::domain, {}},
        {"[::1]", HostKind::domain, {}},
        {"fe80::1%eth0", HostKind::domain, {}},
        {"example.com", HostKind::domain, {}},
        {"", HostKind::domain, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ClassifiedHost got = classify_host(c.host);
        EXPECT_EQ(got.kind, c.kind);
        if (c.kind != HostKind::domain) {
            // Compares as many leading bytes as the literal has, 4 for IPv4 and 16 for IPv6, so
            // what the rest of got.ip holds after an IPv4 literal is left open.
            EXPECT_EQ(Bytes(got.ip.begin(), got.ip.begin() + static_cast<std::ptrdiff_t>(c.ip.size())), c.ip);
        }
    }
}

TEST(TargetAddress, AddressBlockPerProtocolNumbering) {
    struct Case {
        const char* host;
        Bytes vless;
        Bytes socks;
    };
    // Both protocols number IPv4 as 1, but a name is 2 in VLESS and 3 in SOCKS, and IPv6 is 3 and
    // 4. Swapping the tables would therefore turn a VLESS IPv6 block into a SOCKS name.
    const Case cases[] = {
        {"10.0.0.1", {0x01, 10, 0, 0, 1}, {0x01, 10, 0, 0, 1}},
        {"::2", {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        // A name goes out as written: no lower-casing, no dot added.
        {"Ab.c", {0x02, 4, 'A', 'b', '.', 'c'}, {0x03, 4, 'A', 'b', '.', 'c'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Bytes vless, socks;
        // Port 1 appears in neither expected block: append_address writes the type and the
        // address, and the request builders place the port themselves.
        ASSERT_TRUE(append_address(vless, {c.host, 1}, k_vless_address_types));
        ASSERT_TRUE(append_address(socks, {c.host, 1}, k_socks_address_types));
        EXPECT_EQ(vless, c.vless);
        EXPECT_EQ(socks, c.socks);
    }
}

TEST(TargetAddress, NameLongerThanTheLengthByteIsRefused) {
    TargetAddress longest{std::string(255, 'a'), 80};
    TargetAddress too_long{std::string(256, 'a'), 80};
    EXPECT_TRUE(check_target(longest));
    Bytes out;
    ASSERT_TRUE(append_address(out, longest, k_socks_address_types));
    // One type byte, one length byte and 255 characters make 257 bytes.
    EXPECT_EQ(out.size(), 2u + 255u);
    EXPECT_EQ(out[1], 255);

    Status s = check_target(too_long);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "target: host name longer than 255 bytes");
    // The writer has to refuse the name by itself as well, since a caller may not have run
    // check_target; 256 would wrap to 0 in the length byte.
    out.clear();
    EXPECT_FALSE(append_address(out, too_long, k_socks_address_types));
}

}  // namespace
}  // namespace quillon
