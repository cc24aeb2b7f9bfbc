#include "proto/mux_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ss_test_support.h"

namespace quillon {
namespace {

using ss_test::bytes;
using ss_test::hex;
using ss_test::unhex;

std::string hex_of(const std::vector<std::uint8_t>& v) { return hex(std::as_bytes(std::span(v))); }

// The frames as v2ray's mux/frame.go lays them out, written down byte by byte.
TEST(MuxFrames, ClientFrames) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
        std::string_view expected;
    };
    std::vector<std::uint8_t> v4, name, v6, empty, keep, keep_empty, end;
    ASSERT_TRUE(append_mux_new(v4, 1, {"127.0.0.1", 8388}, bytes("hi")));
    ASSERT_TRUE(append_mux_new(name, 1, {"ss.example", 443}, {}));
    ASSERT_TRUE(append_mux_new(v6, 0x0102, {"::1", 80}, bytes("x")));
    append_mux_keep(keep, 1, bytes("abc"));
    append_mux_keep(keep_empty, 7, {});
    append_mux_end(end, 1);
    const Case cases[] = {
        // length 12 | session 1 | new | data | tcp | port 8388 | ipv4 127.0.0.1 | data 2 "hi"
        {"new, ipv4, data", v4, "000c" "0001" "01" "01" "01" "20c4" "017f000001" "0002" "6869"},
        // length 19 | session 1 | new | no data | tcp | port 443 | name of 10 bytes
        {"new, name, metadata only", name, "0013" "0001" "01" "00" "01" "01bb" "020a" "73732e6578616d706c65"},
        {"new, ipv6", v6, "0018" "0102" "01" "01" "01" "0050" "03" "00000000000000000000000000000001" "0001" "78"},
        {"keep", keep, "0004" "0001" "02" "01" "0003" "616263"},
        {"keep without bytes still says data", keep_empty, "0004" "0007" "02" "01" "0000"},
        {"end", end, "0004" "0001" "03" "00"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_of(c.frame), c.expected) << c.what;

    std::vector<std::uint8_t> refused;
    EXPECT_FALSE(append_mux_new(refused, 1, {std::string(256, 'a'), 1}, {}));
    const std::vector<std::byte> too_big(k_mux_max_data + 1);
    EXPECT_FALSE(append_mux_new(refused, 1, {"h", 1}, too_big));
    EXPECT_TRUE(refused.empty());
}

TEST(MuxFrames, HeadsAsRead) {
    struct Case {
        const char* what;
        std::string_view wire;
        std::optional<MuxFrameHead> head;  // nullopt: incomplete
        const char* error;                 // set: malformed
    };
    const Case cases[] = {
        {"keep with data", "0004000102010003616263", MuxFrameHead{1, MuxStatus::keep, 1, 8, 3}, nullptr},
        {"end with error, no data", "000400020302", MuxFrameHead{2, MuxStatus::end, 2, 6, 0}, nullptr},
        // A "new" frame's target is skipped with the rest of the metadata.
        {"new", "000c0001010101 20c4017f000001 0002", MuxFrameHead{1, MuxStatus::new_session, 1, 16, 2}, nullptr},
        {"keep-alive", "0004000004 00", MuxFrameHead{0, MuxStatus::keep_alive, 0, 6, 0}, nullptr},
        {"empty", "", std::nullopt, nullptr},
        {"half a length", "00", std::nullopt, nullptr},
        {"metadata cut", "0004000102", std::nullopt, nullptr},
        {"data length cut", "000400010201 00", std::nullopt, nullptr},
        {"metadata 513", "0201", std::nullopt, "mux: metadata length 513 above 512"},
        {"metadata 512 is read", "0200", std::nullopt, nullptr},
        {"metadata 3", "0003000102", std::nullopt, "mux: metadata length 3 below 4"},
        {"status 0", "000400010001", std::nullopt, "mux: unknown session status 0"},
        {"status 5", "000400010500", std::nullopt, "mux: unknown session status 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text(c.wire);
        std::erase(text, ' ');
        const auto wire = unhex(text);
        const auto got = parse_mux_head(wire);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, c.error);
            EXPECT_EQ(got.error().kind, ErrorKind::invalid_data);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text;
        ASSERT_EQ(got->has_value(), c.head.has_value());
        if (!c.head) continue;
        EXPECT_EQ((*got)->session, c.head->session);
        EXPECT_EQ((*got)->status, c.head->status);
        EXPECT_EQ((*got)->option, c.head->option);
        EXPECT_EQ((*got)->head_size, c.head->head_size);
        EXPECT_EQ((*got)->data_length, c.head->data_length);
    }
}

// Feeds `wire` in pieces of `step` and reads with a buffer of `out_size`; the data, and the
// error that stopped it (none: the session ended, or the input ran out).
struct Received {
    std::string data;
    std::optional<Error> error;
    bool ended = false;
};

Received receive(std::span<const std::byte> wire, std::size_t step, std::size_t out_size) {
    MuxReceiver rx(1);
    Received r;
    std::vector<std::byte> out(out_size);
    std::size_t pos = 0;
    for (;;) {
        const bool promised = rx.ready();
        std::size_t n = 0;
        Status s = rx.read_into(out, n);
        r.data.append(reinterpret_cast<const char*>(out.data()), n);
        if (promised) {
            EXPECT_TRUE(n > 0 || !s || rx.ended()) << "ready() promised a read that waits";
        }
        if (!s) {
            r.error = s.error();
            return r;
        }
        if (rx.ended()) {
            r.ended = true;
            return r;
        }
        if (n > 0) continue;
        if (pos == wire.size()) {
            if (Status f = rx.finish(); !f) r.error = f.error();
            return r;
        }
        const auto space = rx.space();
        const std::size_t take = std::min({step, space.size(), wire.size() - pos});
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), take, space.begin());
        rx.commit(take);
        pos += take;
    }
}

TEST(MuxReceiver, PicksTheSessionsDataInAnyPieces) {
    struct Case {
        const char* what;
        std::string_view wire;
        std::string_view data;
        bool ended;
        const char* error;
    };
    const Case cases[] = {
        {"keep, keep, end", "0004000102010003616263 00040001020100026465 000400010300", "abcde", true, nullptr},
        {"others skipped: another session, keep-alive with data, keep without data, a new frame",
         "00040002020100027a7a 00040000040100027878 0004000102 00 000c0001010101 20c4017f000001 0001 71"
         " 0004000102010001 61 000400010300",
         "a", true, nullptr},
        {"another session's end does not end ours", "000400020300 0004000102010001 62 000400010300", "b", true,
         nullptr},
        {"end with data: the data is not delivered", "000400010301 0002 7a7a", "", true, nullptr},
        {"what follows our end is not read", "000400010300 0201", "", true, nullptr},
        {"end with error after data", "0004000102010001 63 000400010302", "c",false,
         "mux: the server ended the session with an error"},
        {"malformed after data", "0004000102010001 64 0201", "d", false, "mux: metadata length 513 above 512"},
        {"connection closed inside data", "0004000102010005 6162", "ab", false,
         "mux: connection closed before the session ended"},
        {"connection closed between frames", "0004000102010001 61", "a", false,
         "mux: connection closed before the session ended"},
    };
    for (const auto& c : cases) {
        std::string text(c.wire);
        std::erase(text, ' ');
        const auto wire = unhex(text);
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, wire.size()}) {
            for (std::size_t out_size : {std::size_t{1}, std::size_t{4096}}) {
                SCOPED_TRACE(std::string(c.what) + " step " + std::to_string(step) + " out " +
                             std::to_string(out_size));
                const Received r = receive(wire, step, out_size);
                EXPECT_EQ(r.data, c.data);
                EXPECT_EQ(r.ended, c.ended);
                ASSERT_EQ(r.error.has_value(), c.error != nullptr) << (r.error ? r.error->text : "");
                if (c.error) {
                    EXPECT_EQ(r.error->text, c.error);
                }
            }
        }
    }
}

TEST(MuxReceiver, LargestFramesBackToBack) {
    std::vector<std::uint8_t> wire;
    std::string sent;
    for (int i = 0; i < 3; ++i) {
        std::string data(k_mux_max_data, static_cast<char>('a' + i));
        append_mux_keep(wire, 1, bytes(data));
        sent += data;
    }
    append_mux_end(wire, 1);
    const Received r = receive(std::as_bytes(std::span(wire)), MuxReceiver::read_size, 100000);
    EXPECT_TRUE(r.ended);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.data == sent);
}

}  // namespace
}  // namespace quillon
