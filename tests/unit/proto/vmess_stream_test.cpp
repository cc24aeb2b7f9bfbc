// The VMess stream over in-memory transports that misbehave as real ones may: short and
// refused writes, reads of one byte, an end inside the response header. The server's side is
// played here with the codec's own pieces, after the sealed header has been opened the way
// the server opens it (the codec's vectors tie those pieces to the server's code).

#include "proto/vmess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/vmess_codec.h"
#include "stream/memory_stream.h"
#include "stream/run_task.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Both sides derive the command key from this one id, the client in vmess_handshake and the played
// server in open_request; with two different ids the header would not open.
constexpr std::string_view k_user = "b831381d-6324-4d53-ad4f-8cda48b30811";

using testing::run_task;

// Collects what `s` delivers until a read returns zero or fails. The two endings look the same to
// the caller, which gets the bytes that came before.
Bytes drain(asio::io_context& ctx, Stream& s) {
    Bytes all;
    std::vector<std::byte> buf(65536);
    for (;;) {
        auto n = run_task(ctx, s.read(buf));
        if (!n || *n == 0) return all;
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
        all.insert(all.end(), p, p + *n);
    }
}

std::span<const std::byte> span_of(const Bytes& b) { return std::as_bytes(std::span(b)); }

// Cuts the derived digest to the first `n` bytes, 16 for an AES key and 12 for a GCM nonce, so `n`
// may not exceed the digest's length.
Bytes kdf(std::span<const std::byte> key, std::initializer_list<std::string_view> path, std::size_t n) {
    const std::vector<std::string_view> p(path);
    const auto d = vmess_kdf(key, p);
    return Bytes(d.begin(), d.begin() + static_cast<long>(n));
}

// AES-128-GCM, as the header blocks use it: seal (out = ciphertext || tag) or open.
std::optional<Bytes> gcm(bool seal, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // When opening, the last 16 bytes of `in` are the tag, so `in` must hold at least 16. The
    // 18-byte sealed length, for one, gives a body of 2.
    const std::size_t body = seal ? in.size() : in.size() - 16;
    Bytes out(body + (seal ? 16 : 0));
    int len = 0;
    bool ok = EVP_CipherInit_ex2(ctx, EVP_aes_128_gcm(), key.data(), nonce.data(), seal ? 1 : 0, nullptr) == 1;
    // A null output pointer makes OpenSSL take the bytes as associated data: authenticated, but
    // not part of the ciphertext.
    if (ok && !aad.empty()) ok = EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && body > 0) ok = EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(body)) == 1;
    // The expected tag has to be set before the final call, because that call is what compares it;
    // a wrong key, nonce or aad therefore shows up there as a failure.
    if (ok && !seal) {
        Bytes tag(in.end() - 16, in.end());
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1;
    }
    if (ok) ok = EVP_CipherFinal_ex(ctx, out.data() + body, &len) == 1;
    // The tag exists only after the final call, so sealing fetches it last and puts it right
    // behind the ciphertext.
    if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + body) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

// What the server learns from the request: the session, the target and the body payloads
// up to the end marker.
struct Request {
    VmessSession session;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> chunks;
    // Tells a stream closed by the end marker from one that merely stops after a complete chunk or
    // after the header.
    bool ended = false;
};

// Plays the server on a complete capture of the client's bytes. It opens the sealed length, then
// the header it measures, rebuilds the session from that header and uses it to unmask and decrypt
// the chunks. A block that does not authenticate or a chunk cut short gives nullopt.
std::optional<Request> open_request(const Bytes& wire) {
    const SecretBytes cmd = vmess_cmd_key(*parse_vless_user_id(k_user));
    if (wire.size() < 16 + 18 + 8) return std::nullopt;
    // The wire starts with 16 bytes of aid, 18 of sealed length (2 plus the tag) and 8 of nonce,
    // so the sealed header begins at offset 42.
    const Bytes aid(wire.begin(), wire.begin() + 16);
    const Bytes nonce(wire.begin() + 34, wire.begin() + 42);
    // `a` and `n` are views of the two buffers above, used as KDF path elements; they tie the
    // derived keys to this one request.
    const std::string_view a(reinterpret_cast<const char*>(aid.data()), 16);
    const std::string_view n(reinterpret_cast<const char*>(nonce.data()), 8);
    const auto len = gcm(false, kdf(cmd, {"VMess Header AEAD Key_Length", a, n}, 16),
                         kdf(cmd, {"VMess Header AEAD Nonce_Length", a, n}, 12), aid,
                         Bytes(wire.begin() + 16, wire.begin() + 34));
    if (!len) return std::nullopt;
    // Big-endian, and without the tag: bytes 0x00 0x3C mean a 60-byte header, which takes 76 bytes
    // on the wire.
    const std::size_t hlen = std::size_t{(*len)[0]} << 8 | (*len)[1];
    auto at = wire.begin() + 42;
    const auto header = gcm(false, kdf(cmd, {"VMess Header AEAD Key", a, n}, 16),
                            kdf(cmd, {"VMess Header AEAD Nonce", a, n}, 12), aid, Bytes(at, at + static_cast<long>(hlen) + 16));
    if (!header) return std::nullopt;
    at += static_cast<long>(hlen) + 16;
    const Bytes& h = *header;
    Request r;
    // The header carries the IV before the key, while vmess_session is given the key first, so the
    // two are swapped here. Byte 33 of the header completes the 33 bytes.
    Bytes random(h.begin() + 17, h.begin() + 33);  // key
    random.insert(random.end(), h.begin() + 1, h.begin() + 17);  // iv
    random.push_back(h[33]);
    // Only the low four bits of this byte name the security, so the high four are masked off.
    r.session = vmess_session(std::span<const std::uint8_t, 33>(random.data(), 33), static_cast<VmessSecurity>(h[35] & 0x0F));
    r.port = static_cast<std::uint16_t>(h[38] << 8 | h[39]);
    if (h[40] != 2) return std::nullopt;  // the tests name their targets
    r.host.assign(reinterpret_cast<const char*>(h.data()) + 42, h[41]);

    VmessLengthMask mask;
    mask.init(r.session.request_iv);
    VmessBodyCipher cipher;
    if (!cipher.init(r.session.security, r.session.request_key, r.session.request_iv, false)) return std::nullopt;
    while (at + 2 <= wire.end()) {
        // Each chunk uses up one mask value, in order; one skipped or drawn twice would garble
        // every later size. For example, 0x1234 on the wire with mask 0x1200 gives 0x0034, a chunk
        // of 52 bytes. The size counts the cipher's overhead.
        const std::size_t size = static_cast<std::uint16_t>((at[0] << 8 | at[1]) ^ mask.next());
        at += 2;
        if (wire.end() - at < static_cast<long>(size)) return std::nullopt;
        Bytes chunk(at, at + static_cast<long>(size));
        at += static_cast<long>(size);
        // Decrypts in place: the payload ends up at the front of `chunk`, and the overhead is left
        // out when it is copied below.
        if (!cipher.open(span_of(chunk), reinterpret_cast<std::byte*>(chunk.data()))) return std::nullopt;
        const std::size_t payload = size - cipher.overhead();
        if (payload == 0) {
            r.ended = true;
            break;
        }
        r.chunks.emplace_back(reinterpret_cast<const char*>(chunk.data()), payload);
    }
    // Bytes after the end marker, or a single odd byte, make the request invalid. A wire that
    // stops right after the header is accepted, with no chunks and `ended` false; the response
    // tests rely on this.
    if (at != wire.end()) return std::nullopt;
    return r;
}

// The server's answer for `session`: its response header (with `auth`), then `payloads`
// as chunks (each split at the chunk limit) and the end marker.
Bytes response(const VmessSession& session, std::uint8_t auth, const std::vector<std::string>& payloads) {
    const Bytes header = {auth, 0x05, 0, 0};
    // The length block seals the two bytes 0 and 4, the size of `header`. It takes 18 bytes and
    // the sealed header 20, so the body starts at offset 38.
    Bytes out = *gcm(true, kdf(session.response_key, {"AEAD Resp Header Len Key"}, 16),
                     kdf(session.response_iv, {"AEAD Resp Header Len IV"}, 12), {}, Bytes{0, 4});
    const Bytes sealed = *gcm(true, kdf(session.response_key, {"AEAD Resp Header Key"}, 16),
                              kdf(session.response_iv, {"AEAD Resp Header IV"}, 12), {}, header);
    out.insert(out.end(), sealed.begin(), sealed.end());
    // A sealer works with the request key and IV, as the client's side does. The server sends with
    // the response pair, so that pair is put in the request's places.
    VmessSession server = {session.response_key, session.response_iv, {}, {}, 0, session.security};
    VmessSealer sealer;
    EXPECT_TRUE(sealer.init(server, {}));
    for (const std::string& p : payloads) {
        // An empty payload makes no pass through this loop, so it cannot produce an empty chunk,
        // which would read as the end marker.
        for (std::size_t at = 0; at < p.size(); at += VmessSealer::max_payload) {
            const std::string_view piece = std::string_view(p).substr(at, VmessSealer::max_payload);
            EXPECT_TRUE(sealer.seal(std::as_bytes(std::span(piece))));
        }
    }
    EXPECT_TRUE(sealer.seal({}));
    // Nothing has been taken from the sealer yet, so its unsent bytes are all the chunks in order,
    // end marker included.
    const auto* u = reinterpret_cast<const std::uint8_t*>(sealer.unsent().data());
    out.insert(out.end(), u, u + sealer.unsent().size());
    return out;
}

// Fails the chosen write calls (counted from 1) without taking a byte.
class FailingWrites final : public Stream {
public:
    FailingWrites(StreamPtr inner, std::set<int> fail) : inner_(std::move(inner)), fail_(std::move(fail)) {}
    Task<Result<std::size_t>> read(ByteSpan buf) override { co_return co_await inner_->read(buf); }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        // A refused call counts too, so the retry has the next number: {3, 4} refuses a write and
        // its first retry. The inner stream never sees a refused call.
        if (fail_.count(++calls_) != 0) co_return Error::other("test: write refused");
        co_return co_await inner_->write(buf);
    }
    Task<Status> flush() override { co_return co_await inner_->flush(); }
    Task<Status> shutdown() override { co_return co_await inner_->shutdown(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
    StreamPtr inner_;
    std::set<int> fail_;
    int calls_ = 0;
};

// The i / 251 term keeps the text from repeating every 256 bytes: s[0] is 0 but s[256] is 1. A
// lost, doubled or swapped piece therefore changes the comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

struct VmessStreamTest : ::testing::Test {
    // The streams run on this context's executor; as a fixture member it outlives the streams
    // local to a test body.
    asio::io_context ctx;

    // Returns null after recording the failure, so each test has to assert the result before using
    // it.
    StreamPtr handshake(StreamPtr transport, const char* security) {
        Task<Result<StreamPtr>> t = vmess_handshake(std::move(transport), *parse_vless_user_id(k_user), security,
                                                    {"example.com", 443});
        auto r = run_task(ctx, std::move(t));
        EXPECT_TRUE(r.ok()) << r.error().text;
        return r ? std::move(*r) : nullptr;
    }
};

// Short and refused transport writes: the caller offers its bytes again, and every chunk
// still goes out once, with its own nonce and mask; shutdown sends the end marker.
TEST_F(VmessStreamTest, RetriedWritesAreNeverSealedTwice) {
    for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
        SCOPED_TRACE(security);
        MemoryStreamOptions short_writes;
        short_writes.max_write = 1000;
        auto pair = make_memory_stream_pair(ctx.get_executor(), short_writes);
        // Call 1 is the header; 2..18 carry the first chunk, so 3 and 4 fail inside it and
        // 19 fails before the second chunk's first byte.
        auto vmess = handshake(std::make_unique<FailingWrites>(std::move(pair.a), std::set<int>{3, 4, 19}), security);
        ASSERT_TRUE(vmess);
        const std::string data = pattern(40000);
        std::span<const std::byte> rest = std::as_bytes(std::span(data));
        int failures = 0;
        while (!rest.empty()) {
            const auto n = run_task(ctx, vmess->write(rest));
            if (!n) {
                EXPECT_EQ(n.error().text, "test: write refused");
                ASSERT_LT(++failures, 10);
                // `rest` is left as it was, so the next turn offers the same bytes again, as a
                // caller must after an error.
                continue;
            }
            rest = rest.subspan(*n);
        }
        EXPECT_EQ(failures, 3);
        ASSERT_TRUE(run_task(ctx, vmess->shutdown()));
        vmess.reset();

        const auto request = open_request(drain(ctx, *pair.b));
        ASSERT_TRUE(request);
        EXPECT_EQ(request->host, "example.com");
        EXPECT_EQ(request->port, 443);
        EXPECT_EQ(request->session.security, *vmess_security(security));
        // Three chunks for 40000 bytes put the payload limit between 13334 and 19999. A chunk
        // sealed again on a retry would raise the count or fail to open.
        ASSERT_EQ(request->chunks.size(), 3u);
        EXPECT_EQ(request->chunks[0].size(), VmessSealer::max_payload);
        EXPECT_TRUE(request->chunks[0] + request->chunks[1] + request->chunks[2] == data);
        EXPECT_TRUE(request->ended);
    }
}

// A caller that gives up after a refused write inside a chunk and shuts down: the chunk is
// finished, then the end marker follows, so the server reads a whole stream.
TEST_F(VmessStreamTest, ShutdownAfterARefusedWriteFinishesTheChunk) {
    MemoryStreamOptions short_writes;
    short_writes.max_write = 1000;
    auto pair = make_memory_stream_pair(ctx.get_executor(), short_writes);
    // The chunk is 3000 bytes plus 2 of length and 16 of tag, 3018 in all. With the header as call
    // 1, calls 2 to 4 carry 3000 bytes and call 5, the refused one, would carry the last 18.
    auto vmess = handshake(std::make_unique<FailingWrites>(std::move(pair.a), std::set<int>{5}), "aes-128-gcm");
    ASSERT_TRUE(vmess);
    const std::string data = pattern(3000);
    const auto n = run_task(ctx, vmess->write(std::as_bytes(std::span(data))));
    ASSERT_FALSE(n);
    ASSERT_TRUE(run_task(ctx, vmess->shutdown()));
    vmess.reset();
    const auto request = open_request(drain(ctx, *pair.b));
    ASSERT_TRUE(request);
    // The write reported an error, yet its data arrives, and exactly once: shutdown sends the rest
    // of the chunk already sealed instead of sealing another.
    ASSERT_EQ(request->chunks.size(), 1u);
    EXPECT_TRUE(request->chunks[0] == data);
    EXPECT_TRUE(request->ended);
}

TEST_F(VmessStreamTest, ReadsTheResponseDeliveredByteByByte) {
    MemoryStreamOptions one_byte;
    one_byte.max_read = 1;
    auto pair = make_memory_stream_pair(ctx.get_executor(), one_byte);
    auto vmess = handshake(std::move(pair.a), "auto");
    ASSERT_TRUE(vmess);
    std::vector<std::byte> buf(1 << 16);
    // The server's end gets the whole header in one read, which open_request needs; the one-byte
    // limit is there for the client's reads.
    const auto header = run_task(ctx, pair.b->read(buf));
    ASSERT_TRUE(header && *header > 0);
    const auto* u = reinterpret_cast<const std::uint8_t*>(buf.data());
    const auto request = open_request(Bytes(u, u + *header));
    ASSERT_TRUE(request);
    // The answer repeats the auth byte of the request, without which the client refuses it. The
    // 20000 bytes exceed one chunk's payload, so the reader also has to cross a chunk border.
    const Bytes answer = response(request->session, request->session.response_auth, {"hello", pattern(20000)});
    ASSERT_TRUE(run_task(ctx, write_all(*pair.b, span_of(answer))));
    ASSERT_TRUE(run_task(ctx, pair.b->shutdown()));
    std::string got;
    for (;;) {
        const auto n = run_task(ctx, vmess->read(buf));
        ASSERT_TRUE(n) << n.error().text;
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(got == "hello" + pattern(20000));
}

// What the first read says when the server's answer is not ours or stops short.
TEST_F(VmessStreamTest, ResponseFailures) {
    struct Case {
        const char* what;
        bool other_auth;
        std::size_t cut;  // bytes of the answer sent before the end (0: all)
        const char* error;
    };
    // The whole answer is 18 bytes of sealed length, 20 of sealed header, 29 for the chunk (2 + 11
    // + 16) and 18 for the end marker. A cut at 10 falls in the first block, 30 in the second, and
    // 45 leaves 7 bytes of the chunk.
    const Case cases[] = {
        {"another request's header", true, 0, "vmess: response header of another request"},
        {"end inside the sealed length", false, 10, "vmess: eof in response header"},
        {"end inside the header", false, 30, "vmess: eof in response header"},
        {"end inside a chunk", false, 45, "vmess: truncated chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pair = make_memory_stream_pair(ctx.get_executor());
        auto vmess = handshake(std::move(pair.a), "aes-128-gcm");
        ASSERT_TRUE(vmess);
        std::vector<std::byte> buf(1 << 16);
        const auto header = run_task(ctx, pair.b->read(buf));
        ASSERT_TRUE(header);
        const auto* u = reinterpret_cast<const std::uint8_t*>(buf.data());
        const auto request = open_request(Bytes(u, u + *header));
        ASSERT_TRUE(request);
        // One added to the auth byte, wrapping from 255 to 0, always gives a different value. The
        // header still decrypts, so only the comparison of that byte can refuse it.
        Bytes answer = response(request->session, static_cast<std::uint8_t>(request->session.response_auth + (c.other_auth ? 1 : 0)),
                                {"hello world"});
        if (c.cut != 0) answer.resize(c.cut);
        ASSERT_TRUE(run_task(ctx, write_all(*pair.b, span_of(answer))));
        // Ends the stream after the cut, so that the client meets an end and not just a pause in
        // the data.
        ASSERT_TRUE(run_task(ctx, pair.b->shutdown()));
        // The handshake succeeded before any answer existed, so faults in the response header come
        // out here, at the first read.
        const auto n = run_task(ctx, vmess->read(buf));
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().text, c.error);
    }
}

TEST_F(VmessStreamTest, UnsupportedSecurityWritesNothing) {
    auto pair = make_memory_stream_pair(ctx.get_executor());
    // Calls vmess_handshake directly because the fixture's helper expects success. The transport
    // is moved in, so the test keeps only the server's end to look at.
    Task<Result<StreamPtr>> t = vmess_handshake(std::move(pair.a), *parse_vless_user_id(k_user), "zero", {"example.com", 443});
    auto r = run_task(ctx, std::move(t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "vmess security zero unsupported");
    EXPECT_TRUE(drain(ctx, *pair.b).empty());
}

}  // namespace
}  // namespace quillon
