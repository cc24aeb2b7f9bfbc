// VMess wire formats against vectors made with the server's own code (the KDF, auth id,
// header sealing, length masks and chunk writer of v2ray), so that a fault shared by our
// sealer and our opener cannot pass.

#include "proto/vmess_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes lower-case digits only, and drops an odd digit at the end.
Bytes hex(std::string_view s) {
    Bytes out;
    auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
    return out;
}

// Gives any contiguous container as plain bytes, so that secret buffers, arrays and vectors with
// different element types can be compared with the hex vectors. The length is counted in bytes,
// not elements.
template <class R>
Bytes bytes_of(const R& r) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(std::data(r));
    return Bytes(p, p + std::size(r) * sizeof(*std::data(r)));
}

// A view, not a copy: the vector must outlive its use.
std::span<const std::byte> as_span(const Bytes& b) { return std::as_bytes(std::span(b)); }

constexpr std::string_view k_user_id = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string k_cmd_key = "b50d916ac0cec067981af8e5f38a758f";
const std::string k_auth_id_key = "1415ba74ca8b3d041a8f583fb4116315";
const std::string k_header_key = "11306a623ffc0278556438bb1588b0bd00ab3138edd8716b7e5541acd9f75def";
const std::string k_auth_id = "4774fe5cc901ea4f81f2159909767a36";
const std::string k_sealed_header = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafbf8ca133255c967a8ab268d0d31e3687d92511223344556677880e814dabbcde93a2de8c8baca37fb3a7e639b75ddae99b9a2bf05c62caa0c20c4ce460ef4bab05786e3ee026f18c859e3faba61b20cd44c59a0d425daea14da94977989a21";
const std::string k_shake_masks = "fc918e43ecc4b6aea436a3be55984a75e0c01600dfda15041a69c312ea34160f49745f0758cb0d81e8e07816ac003954fe7ef7e243250ded7cc0d924d2f25a933bd05190b850b867458cca54dea4d3354b2c61a7e84b2f7c0836f2f90df583bcf5ec5d739295b61f7c6bf3863ebf8b9ae8f8e52c828331f3328ca2ad13c189d65a04aafc8df9defe8d220c6633e2d45a8a385b2d8b30d0229b7d7177c97232c78b6ebf6c0050eaf25a8c01d3893e84b068360b203f40ce3c1de3c40b2bb5ed451ad6d77bdfc72426";
const std::string k_response_key = "be45cb2605bf36bebde684841a28f0fd";
const std::string k_response_iv = "fc2e2c73072bfa2bda03ff9307472deb";
// Response header (auth 0x20, options 0x05, no command), "hello, vmess", "second", the end.
const std::string k_response_aes = "936c422a7a3f0c4835561f50648898c4d6e3d015e4a6b4e292422a43fc318896527a5d5817be608062e34344a94417ac72c022d0eedf5f9aebdb6b91dc1596bda773ecc5c21129f201646797c175bd1e34bb1450f5115b56d967eea50b2b910ed6ef5d19b32c05a89a80a5bdc744";
const std::string k_response_chacha = "936c422a7a3f0c4835561f50648898c4d6e3d015e4a6b4e292422a43fc318896527a5d5817be6080ea314ea9cf92d048a2ad57111cc0fa816cb43ab14a41c67ab16ed11ac211792a928efddcb6457a1d02fc01cb89e365f2b94baa850b2bc9be38897db58b5dc46719637546a6be";
const std::string k_response_none = "936c422a7a3f0c4835561f50648898c4d6e3d015e4a6b4e292422a43fc318896527a5d5817be609068656c6c6f2c20766d657373c2017365636f6e640b3b";
// Sealed length (2 bytes and a 16-byte tag), then the sealed 4-byte header and its tag: 38 bytes
// in all. The first chunk of every response vector starts at this offset, whatever the security.
constexpr std::size_t k_response_header_size = 2 + 16 + 4 + 16;

// Counts up from the given value, wrapping from 0xff to 0.
Bytes iota_bytes(std::size_t n, std::uint8_t from) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// Request key 00..0f, request iv 10..1f, response auth 0x20.
VmessSession fixed_session(VmessSecurity security) {
    // The 33 bytes split into 16 for the key, 16 for the iv and one for the response auth. The
    // response vectors depend on exactly these values, so changing them here means making the
    // vectors again.
    const Bytes random = iota_bytes(33, 0);
    return vmess_session(std::span<const std::uint8_t, 33>(random.data(), 33), security);
}

TEST(VmessKeys, CmdKeyKdfAndAuthId) {
    const SecretBytes cmd = vmess_cmd_key(*parse_vless_user_id(k_user_id));
    EXPECT_EQ(bytes_of(cmd), hex(k_cmd_key));

    const std::string_view auth_label[] = {"AES Auth ID Encryption"};
    const auto auth_key = vmess_kdf(cmd, auth_label);
    // The KDF gives 32 bytes, of which an AES-128 key takes the first 16.
    EXPECT_EQ(Bytes(auth_key.begin(), auth_key.begin() + 16), hex(k_auth_id_key));

    // Three labels deep, two of them binary: the auth id and the connection nonce.
    const Bytes auth_id = iota_bytes(16, 0xA0);
    const Bytes nonce = hex("1122334455667788");
    // The binary labels are built with an explicit length, since their bytes have no terminator
    // and could contain a zero.
    const std::string_view header_label[] = {"VMess Header AEAD Key",
                                             {reinterpret_cast<const char*>(auth_id.data()), auth_id.size()},
                                             {reinterpret_cast<const char*>(nonce.data()), nonce.size()}};
    EXPECT_EQ(bytes_of(vmess_kdf(cmd, header_label)), hex(k_header_key));

    const std::uint8_t random[4] = {1, 2, 3, 4};
    // The time and the random bytes are arguments, which is what lets the result be compared with
    // a fixed vector.
    EXPECT_EQ(bytes_of(vmess_auth_id(cmd, 1700000000, random)), hex(k_auth_id));
}

TEST(VmessHeader, SealedAsTheServerOpensIt) {
    const SecretBytes cmd = vmess_cmd_key(*parse_vless_user_id(k_user_id));
    // Sealing does not look inside the header, so any text serves as plaintext here; the real
    // layout is checked in the next test.
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz-header-plaintext";
    const Bytes plain(text.begin(), text.end());
    std::array<std::uint8_t, 16> auth_id{};
    const Bytes a = iota_bytes(16, 0xA0);
    std::copy(a.begin(), a.end(), auth_id.begin());
    const Bytes nonce = hex("1122334455667788");
    // The auth id and nonce are passed in rather than drawn at random, so the output can be
    // repeated. Both can be read unencrypted in the expected bytes: a0 to af at the start, and 11
    // to 88 after the sealed length.
    EXPECT_EQ(vmess_seal_header(cmd, plain, auth_id, std::span<const std::uint8_t, 8>(nonce.data(), 8)),
              hex(k_sealed_header));
}

TEST(VmessHeader, PlaintextLayout) {
    const VmessSession session = fixed_session(VmessSecurity::aes_128_gcm);
    // The session is built from the 33 request bytes alone, so the response key and iv must be
    // derived from them.
    EXPECT_EQ(bytes_of(session.response_key), hex(k_response_key));
    EXPECT_EQ(bytes_of(session.response_iv), hex(k_response_iv));
    const Bytes padding = {1, 2, 3};
    // version, iv, key, response auth, options (chunk stream + masking), padding length and
    // security, reserved, TCP, port, domain type, name, padding, FNV-1a.
    EXPECT_EQ(*vmess_header(session, {"example.com", 443}, padding),
              hex("01101112131415161718191a1b1c1d1e1f000102030405060708090a0b0c0d0e0f200533000101bb020b"
                  "6578616d706c652e636f6d010203956e9757"));
    // One byte holds the padding length in its high half and the security in its low half: 0x33
    // above is three bytes of padding with AES, 0x05 here is none with security 5. It sits at
    // offset 35, after version (1), iv (16), key (16), response auth (1) and options (1). The port
    // starts at 38, and the last 4 bytes are the checksum.
    const Bytes v4 = *vmess_header(fixed_session(VmessSecurity::none), {"10.0.0.1", 80}, {});
    EXPECT_EQ(v4[35], 0x05);  // no padding, security none
    EXPECT_EQ(Bytes(v4.begin() + 38, v4.end() - 4), hex("0050010a000001"));
    // The padding length has only four bits, so 15 is the most it can express and 16 must be
    // refused.
    const Bytes sixteen(16, 0);
    EXPECT_FALSE(vmess_header(session, {"example.com", 443}, sixteen));
    // A domain's length is a single byte, so 256 characters cannot be written.
    EXPECT_FALSE(vmess_header(session, {std::string(256, 'a'), 443}, {}));
}

TEST(VmessLengthMask, FollowsShake128AcrossBlocks) {
    // 200 bytes: past the first 168-byte block of the sponge.
    VmessLengthMask mask;
    const Bytes iv = iota_bytes(16, 0x10);
    mask.init(as_span(iv));
    Bytes masks;
    // Each mask takes two bytes of the SHAKE output, high byte first. The 84th mask uses up the
    // first 168-byte block and the 85th needs a new one, where a fault in carrying on would show.
    for (int i = 0; i < 100; ++i) {
        const std::uint16_t m = mask.next();
        masks.push_back(static_cast<std::uint8_t>(m >> 8));
        masks.push_back(static_cast<std::uint8_t>(m));
    }
    EXPECT_EQ(masks, hex(k_shake_masks));
}

struct ResponseCase {
    const char* name;
    VmessSecurity security;
    // Points at one of the hex strings above, which live as long as the test program.
    const std::string* wire;
};

class VmessResponse : public testing::TestWithParam<ResponseCase> {
protected:
    // Feeds `wire` in pieces of `step` bytes, as reads would deliver it.
    static Result<std::string> open_all(const Bytes& wire, std::size_t step, const VmessSession& session,
                                        bool* ended = nullptr) {
        // Plaintext is drained before more input is fed, and a read of 0 bytes means either that
        // the opener needs more or that the end chunk was seen. The 7-byte buffer is smaller than
        // the 12-byte first chunk, so a chunk must also survive being read out in parts.
        VmessOpener opener;
        if (!opener.init(session)) return Error::other("init");
        std::string out;
        std::size_t at = 0;
        while (true) {
            std::byte buf[7];
            std::size_t n = 0;
            if (Status s = opener.read_into(buf, n); !s) return s.take_error();
            out.append(reinterpret_cast<const char*>(buf), n);
            if (n > 0) continue;
            if (opener.ended() || at == wire.size()) break;
            auto space = opener.space();
            // The opener decides how much it can take at once, so even a step of the whole wire
            // may need several rounds.
            const std::size_t take = std::min({step, wire.size() - at, space.size()});
            std::memcpy(space.data(), wire.data() + at, take);
            opener.commit(take);
            at += take;
        }
        // Recorded before finish(), which turns input that stops too early into an error.
        if (ended) *ended = opener.ended();
        if (Status s = opener.finish(); !s) return s.take_error();
        return out;
    }
};

TEST_P(VmessResponse, OpensTheServersBytesInAnyPieces) {
    const Bytes wire = hex(*GetParam().wire);
    // Single bytes split every field, 5 falls across field boundaries, and the last step offers
    // everything at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, wire.size()}) {
        SCOPED_TRACE(step);
        bool ended = false;
        Result<std::string> got = open_all(wire, step, fixed_session(GetParam().security), &ended);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, "hello, vmesssecond");
        EXPECT_TRUE(ended);
    }
}

TEST_P(VmessResponse, RefusesDamageTruncationAndAnotherRequestsHeader) {
    const Bytes wire = hex(*GetParam().wire);
    const VmessSession session = fixed_session(GetParam().security);
    // A flipped bit in the sealed length, the sealed header, a chunk's length and (with a
    // tag) a chunk's payload.
    std::vector<std::size_t> places = {0, 20, k_response_header_size, k_response_header_size + 1};
    // The chunk's length takes two bytes, so offset 4 is inside the payload. Without a tag nothing
    // can detect a change there, so that place is left out for security none.
    if (GetParam().security != VmessSecurity::none) places.push_back(k_response_header_size + 4);
    for (std::size_t at : places) {
        SCOPED_TRACE(at);
        Bytes bad = wire;
        bad[at] ^= 0x01;
        Result<std::string> got = open_all(bad, bad.size(), session);
        // Either outcome counts, because a damaged length need not fail in the same way for each
        // security; what must not happen is the right text coming out.
        EXPECT_TRUE(!got || *got != "hello, vmesssecond");
    }
    // The cuts fall inside the sealed length (10 of 18 bytes), one byte short of the whole header
    // (37 of 38), and one byte past the first chunk's length (41).
    for (std::size_t cut : {std::size_t{10}, k_response_header_size - 1, k_response_header_size + 3}) {
        SCOPED_TRACE(cut);
        Result<std::string> got = open_all(Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)), 64, session);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ErrorKind::end_of_file);
    }
    VmessSession other = fixed_session(GetParam().security);
    // The keys stay the same, so the header still opens; only the auth byte inside, 0x20, differs
    // from the expected 0x21.
    other.response_auth = 0x21;
    Result<std::string> got = open_all(wire, wire.size(), other);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "vmess: response header of another request");
}

// The sealer keyed as the server's response direction must write the server's chunks.
TEST_P(VmessResponse, SealerWritesTheSameChunks) {
    VmessSession session = fixed_session(GetParam().security);
    // The sealer works from the request key and iv, so the response pair is put in their place.
    session.request_key = session.response_key;
    session.request_iv = session.response_iv;
    VmessSealer sealer;
    // Stands for the bytes that must go out ahead of the first chunk; they have to come first in
    // unsent().
    const Bytes prefix = {0xAB, 0xCD};
    ASSERT_TRUE(sealer.init(session, prefix));
    const std::string a = "hello, vmess", b = "second";
    ASSERT_TRUE(sealer.seal(std::as_bytes(std::span(a))));
    ASSERT_TRUE(sealer.seal(std::as_bytes(std::span(b))));
    // An empty payload writes the end chunk, with which each response vector finishes.
    ASSERT_TRUE(sealer.seal({}));
    const Bytes wire = hex(*GetParam().wire);
    Bytes want = prefix;
    // The sealer makes chunks only, so the response header is cut off the vector.
    want.insert(want.end(), wire.begin() + k_response_header_size, wire.end());
    EXPECT_EQ(bytes_of(sealer.unsent()), want);
    // What the transport took is never offered again.
    sealer.consume(5);
    // The 5 bytes taken cover the 2-byte prefix and the first 3 bytes of the first chunk, so what
    // is left starts in the middle of a chunk.
    EXPECT_EQ(bytes_of(sealer.unsent()), Bytes(want.begin() + 5, want.end()));
}

const ResponseCase k_response_cases[] = {
    {"aes_128_gcm", VmessSecurity::aes_128_gcm, &k_response_aes},
    {"chacha20_poly1305", VmessSecurity::chacha20_poly1305, &k_response_chacha},
    {"none", VmessSecurity::none, &k_response_none},
};
// The case name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Securities, VmessResponse, testing::ValuesIn(k_response_cases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(VmessSealer, StopsBeforeTheChunkNonceRepeats) {
    VmessSealer sealer;
    ASSERT_TRUE(sealer.init(fixed_session(VmessSecurity::aes_128_gcm), {}));
    const std::byte one[1] = {std::byte{7}};
    for (std::uint64_t i = 0; i < VmessSealer::max_chunks; ++i) {
        ASSERT_TRUE(sealer.seal(one)) << i;
        // Takes the bytes as a transport would; otherwise the sealed chunks would pile up over the
        // whole loop.
        sealer.consume(sealer.unsent().size());
    }
    Status s = sealer.seal(one);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "vmess: chunk counter exhausted (the nonce would repeat)");
    const Bytes big(VmessSealer::max_payload + 1, 0);
    // A new sealer, so that the refusal comes from the payload being one byte too long and not
    // from the used-up counter.
    VmessSealer fresh;
    ASSERT_TRUE(fresh.init(fixed_session(VmessSecurity::aes_128_gcm), {}));
    EXPECT_FALSE(fresh.seal(as_span(big)));
}

// An idle connection, or one that only sees small messages, keeps a small buffer; the first
// read that fills it brings in the large one for good.
TEST(VmessOpenerBuffer, SmallUntilAReadFillsIt) {
    VmessOpener opener;
    ASSERT_TRUE(opener.init(fixed_session(VmessSecurity::aes_128_gcm)));
    EXPECT_EQ(opener.space().size(), VmessOpener::small_read_size);
    // Only the counts matter here: nothing is opened, so the committed bytes need no meaningful
    // content.
    opener.commit(100);
    EXPECT_EQ(opener.space().size(), VmessOpener::small_read_size);
    opener.commit(VmessOpener::small_read_size);
    EXPECT_EQ(opener.space().size(), VmessOpener::read_size);
    // Asked a second time without a commit in between, to show that the large size stays.
    EXPECT_EQ(opener.space().size(), VmessOpener::read_size);
}

// An empty name and auto both select AES-128-GCM. Matching is exact, including case, and unknown
// names give an error rather than the default.
TEST(VmessSecurityName, Table) {
    EXPECT_EQ(*vmess_security(""), VmessSecurity::aes_128_gcm);
    EXPECT_EQ(*vmess_security("auto"), VmessSecurity::aes_128_gcm);
    EXPECT_EQ(*vmess_security("aes-128-gcm"), VmessSecurity::aes_128_gcm);
    EXPECT_EQ(*vmess_security("chacha20-poly1305"), VmessSecurity::chacha20_poly1305);
    EXPECT_EQ(*vmess_security("none"), VmessSecurity::none);
    for (const char* bad : {"zero", "AES-128-GCM", "aes-256-gcm", "legacy"}) EXPECT_FALSE(vmess_security(bad)) << bad;
}

}  // namespace
}  // namespace quillon
