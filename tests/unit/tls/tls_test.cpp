#include "tls/tls.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <random>

#include "stream/memory_stream.h"
#include "stream/run_task.h"
#include "stream/tcp.h"
#include "tls/fast_gcm.h"
#include "tls_test_peer.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::KeyAndCert;
using testing::make_cert;
using testing::run_task;
using testing::ServerMode;
using testing::text_of;
using testing::TlsTestServer;

// Order matters here: members are initialised from top to bottom, and the trust store and the
// signed certificates use ca. The last one is given no issuer, so it signs itself.
struct Certs {
    KeyAndCert ca = make_cert({.common_name = "quillon test ca", .is_ca = true});
    TrustStore trust = TrustStore::from_pem(ca.cert_pem()).value();
    KeyAndCert good = make_cert({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}, &ca);
    KeyAndCert dns_only = make_cert({.dns_names = {"localhost"}}, &ca);
    KeyAndCert expired = make_cert({.dns_names = {"localhost"}, .expired = true}, &ca);
    KeyAndCert self_signed = make_cert({.dns_names = {"localhost"}});
};

// Built on first use and then shared, so the keys are made once per run. The test cases hold
// references into it, which stay valid because it lives until the process exits.
const Certs& certs() {
    static const Certs c;
    return c;
}

// Name and trust store are taken by value because a coroutine keeps its parameters in its own
// frame; references could dangle once it suspends. A failed TCP connect comes back through the
// same Result as a failed handshake.
Task<Result<StreamPtr>> connect_tls(std::uint16_t port, std::string name, bool insecure, TrustStore trust) {
    auto tcp = co_await tcp_connect("127.0.0.1", port, 5s);
    if (!tcp) co_return tcp.take_error();
    co_return co_await tls_connect(std::move(*tcp), std::move(name), insecure, std::move(trust));
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::vector<std::byte> random_bytes(std::size_t n) {
    std::mt19937 gen(12345);
    std::vector<std::byte> out(n);
    for (auto& b : out) b = static_cast<std::byte>(gen());
    return out;
}

// Writes `data` in uneven pieces while another coroutine reads the echo, then closes cleanly.
Task<std::vector<std::byte>> echo_through(Stream& s, const std::vector<std::byte>& data) {
    // Appended to by the reader alone, so it needs no lock when the two coroutines run on
    // different threads.
    std::vector<std::byte> got;
    auto writer = [&]() -> Task<void> {
        std::size_t at = 0;
        // Piece sizes run 1000, 7001, 49008, 63057 and so on, up to 70000. The + 1 keeps a piece
        // from being empty, which would stop the loop from advancing.
        for (std::size_t piece = 1000; at < data.size(); piece = piece * 7 % 70000 + 1) {
            std::size_t n = std::min(piece, data.size() - at);
            if (!co_await write_all(s, std::span(data).subspan(at, n))) co_return;
            at += n;
        }
    };
    auto reader = [&]() -> Task<void> {
        std::vector<std::byte> buf(16 * 1024);
        // Stops at the expected count and not at the end of the stream, so the connection is still
        // open for close_and_see_end. An early end or an error leaves the result short, and the
        // caller's comparison fails.
        while (got.size() < data.size()) {
            auto n = co_await s.read(buf);
            if (!n || *n == 0) co_return;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    };
    // Both lambdas capture by reference, and their captures live in the closures, not in the
    // coroutine frames. Waiting for both here keeps the closures and the locals alive until the
    // tasks are done.
    co_await testing::run_all(writer(), reader());
    co_return got;
}

// After our close_notify the echo server answers with its own, which ends our reads.
Task<bool> close_and_see_end(Stream& s) {
    if (!co_await s.shutdown()) co_return false;
    std::array<std::byte, 16> buf{};
    auto n = co_await s.read(buf);
    // A read of zero bytes is a clean end. An error, or data nobody has read yet, gives false.
    co_return n && *n == 0;
}

TEST(TlsConnect, CertificateChecks) {
    const auto& c = certs();
    struct Case {
        const char* what;
        const KeyAndCert& cert;
        const char* server_name;
        bool insecure;
        bool builtin_roots;
        const char* error;  // nullptr: connects
    };
    const Case cases[] = {
        {"signed by the trusted ca", c.good, "localhost", false, false, nullptr},
        {"name matched regardless of case", c.good, "LocalHost", false, false, nullptr},
        {"ip name matched against the ip entry", c.good, "127.0.0.1", false, false, nullptr},
        {"ip name without an ip entry", c.dns_only, "127.0.0.1", false, false,
         "tls: certificate verify failed: IP address mismatch"},
        {"another name", c.good, "other.test", false, false,
         "tls: certificate verify failed: hostname mismatch"},
        {"self-signed", c.self_signed, "localhost", false, false,
         "tls: certificate verify failed: self-signed certificate"},
        {"expired", c.expired, "localhost", false, false,
         "tls: certificate verify failed: certificate has expired"},
        {"built-in roots do not know the test ca", c.good, "localhost", false, true,
         "tls: certificate verify failed: unable to get local issuer certificate"},
        {"insecure: self-signed", c.self_signed, "localhost", true, false, nullptr},
        {"insecure: expired", c.expired, "localhost", true, false, nullptr},
        {"insecure: another name", c.good, "other.test", true, false, nullptr},
        {"insecure: ip name without an ip entry", c.dns_only, "127.0.0.1", true, false, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TlsTestServer server(k.cert);
        asio::io_context io;
        auto trust = k.builtin_roots ? default_trust_store() : c.trust;
        bool closed_cleanly = false;
        auto s = run_task(io, [&]() -> Task<Result<StreamPtr>> {
            auto r = co_await connect_tls(server.port(), k.server_name, k.insecure, trust);
            if (r) {
                auto echoed = co_await echo_through(**r, testing::bytes_of("hello"));
                EXPECT_EQ(text_of(echoed), "hello");
                closed_cleanly = co_await close_and_see_end(**r);
            }
            co_return r;
        }());
        server.join();
        if (k.error == nullptr) {
            EXPECT_TRUE(s) << s.error().text;
            EXPECT_TRUE(closed_cleanly);
            EXPECT_TRUE(server.saw_close_notify);
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().text, k.error);
            EXPECT_FALSE(server.handshake_ok);
        }
    }
}

#ifdef _WIN32
// The library reads its configuration from these folders and loads what it is asked for by
// name from them: on Windows they must be folders only administrators can write, not paths
// left over from the build machine, which name folders any user may create.
TEST(TlsLibrary, ItsOwnFoldersAreOnesOnlyAdministratorsCanWrite) {
    const std::pair<int, const char*> folders[] = {{OPENSSL_INFO_CONFIG_DIR, "configuration"},
                                                   {OPENSSL_INFO_ENGINES_DIR, "engines"},
                                                   {OPENSSL_INFO_MODULES_DIR, "modules"}};
    for (const auto& [which, name] : folders) {
        const std::string folder = OPENSSL_info(which);
        EXPECT_TRUE(folder.starts_with("C:/Program Files/")) << name << ": " << folder;
    }
    EXPECT_EQ(std::string(OpenSSL_version(OPENSSL_DIR)), "OPENSSLDIR: \"C:/Program Files/Common Files/SSL\"");
}
#endif

TEST(TlsConnect, BuiltInRootsAreLoaded) {
    EXPECT_GT(default_trust_store().size(), 100u);
}

#ifdef QUILLON_TEST_MOZILLA_ROOTS
std::vector<std::shared_ptr<X509>> certs_in(const std::filesystem::path& pem_file) {
    std::vector<std::shared_ptr<X509>> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem_file.string().c_str(), "r"), BIO_free);
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert, X509_free);
    ERR_clear_error();
    return out;
}

bool holds(const std::vector<std::shared_ptr<X509>>& certs, X509* cert) {
    return std::any_of(certs.begin(), certs.end(), [&](const auto& c) { return X509_cmp(c.get(), cert) == 0; });
}

std::string subject(X509* cert) {
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    return name;
}
#endif

// The built-in roots are the Mozilla roots that the ca-certificates package ships. The
// system's bundle also holds every CA this machine's administrator added (with
// update-ca-certificates); none of those is among them.
TEST(TlsConnect, BuiltInRootsAreTheMozillaRootsAlone) {
#ifndef QUILLON_TEST_MOZILLA_ROOTS
    GTEST_SKIP() << "built with trust anchors given by hand";
#else
    std::vector<std::shared_ptr<X509>> mozilla;
    for (const auto& entry : std::filesystem::directory_iterator(QUILLON_TEST_MOZILLA_ROOTS)) {
        if (entry.path().extension() != ".crt") continue;
        for (auto& cert : certs_in(entry.path())) mozilla.push_back(std::move(cert));
    }
    ASSERT_FALSE(mozilla.empty());
#ifdef QUILLON_TEST_CA_CERT
    for (auto& cert : certs_in(QUILLON_TEST_CA_CERT)) mozilla.push_back(std::move(cert));
#endif
    X509_STORE* store = default_trust_store().native();
    std::vector<std::shared_ptr<X509>> built_in;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            X509_up_ref(cert);
            built_in.emplace_back(cert, X509_free);
        }
    }
    EXPECT_EQ(built_in.size(), mozilla.size());
    for (const auto& cert : built_in) EXPECT_TRUE(holds(mozilla, cert.get())) << subject(cert.get());
    for (const auto& cert : certs_in("/etc/ssl/certs/ca-certificates.crt")) {
        if (holds(mozilla, cert.get())) continue;
        EXPECT_FALSE(holds(built_in, cert.get())) << subject(cert.get());
    }
#endif
}

// With QUILLON_TEST_NO_AESNI set (the NoAesni/ copies of these tests), Intel's library sees a
// processor it has no AES-GCM code for, and TLS records get OpenSSL's AES-GCM.
TEST(TlsConnect, OpenSslAesGcmWhereIntelsLibraryHasNoCodeForTheProcessor) {
    const char* hide = std::getenv("QUILLON_TEST_NO_AESNI");
    if (hide == nullptr || *hide == '\0') GTEST_SKIP() << "QUILLON_TEST_NO_AESNI not set";
    EXPECT_EQ(fast_gcm_properties(), nullptr);
}

// The server's highest version is capped at each value in turn, and the agreed version must equal
// the cap. A client offering just one of the two would fail in one of the rounds or settle on the
// wrong version.
TEST(TlsConnect, OffersTls12AndTls13) {
    for (int max_version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(max_version);
        TlsTestServer server(certs().good, {.max_version = max_version});
        asio::io_context io;
        auto ok = run_task(io, [&]() -> Task<bool> {
            auto s = co_await connect_tls(server.port(), "localhost", false, certs().trust);
            co_return s && co_await close_and_see_end(**s);
        }());
        server.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(server.version, max_version);
    }
}

// Relays one direction until the source ends or either side fails.
Task<void> pump(Stream& from, Stream& to) {
    std::vector<std::byte> buf(16 * 1024);
    for (;;) {
        auto n = co_await from.read(buf);
        if (!n || *n == 0) break;
        if (!co_await write_all(to, std::span(buf).first(*n))) break;
    }
    // Passes the end on. Without it the receiving side would keep waiting for data after the
    // source has finished.
    co_await to.shutdown();
}

// Runs `client` on the client end of an in-memory pair whose other end is relayed to the
// server on `port`: the client's bytes go up as they are, the server's come down through `down`.
void run_relayed(std::uint16_t port, MemoryStreamOptions client_end,
                 const std::function<Task<void>(StreamPtr)>& client,
                 const std::function<Task<void>(Stream&, Stream&)>& down) {
    asio::io_context io;
    // The size limits apply to the client's end alone; the relay's end keeps the defaults.
    auto [inner, relay_end] = make_memory_stream_pair(io.get_executor(), client_end, {});
    run_task(io, [&]() -> Task<void> {
        auto tcp = co_await tcp_connect("127.0.0.1", port, 5s);
        CO_ASSERT_TRUE(tcp);
        // The client owns its end and can drop it when it is done, which ends the upward pump. The
        // relay's end and the TCP stream stay in this scope because both pumps use them until all
        // three tasks have finished.
        co_await testing::run_all(client(std::move(inner)), pump(*relay_end, **tcp), down(**tcp, *relay_end));
    }(), 2);
}

// A megabyte each way with reads and writes running at once on two threads, in pieces that
// end inside records and AES blocks, through each suite against OpenSSL's own algorithms
// (the server's). In TLS 1.3 the client's AES-GCM records go through the faster AES-GCM
// where the build has it; TLS 1.2 keeps OpenSSL's, as does ChaCha20.
TEST(TlsConnect, LargeEchoWithConcurrentReadAndWriteThroughEverySuite) {
    struct Case {
        int version;
        const char* tls12_ciphers;
        const char* tls13_suites;
        const char* agreed;
    };
    const Case cases[] = {
        {TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
        {TLS1_3_VERSION, "", "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
        {TLS1_3_VERSION, "", "TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    };
    // That is 1048583 bytes: 7 more than a multiple of both the 16-byte AES block and the
    // 16384-byte limit of a TLS record, so the data cannot end on either boundary.
    const auto data = random_bytes((1 << 20) + 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agreed);
        // Each round leaves the server a single suite to agree to, so the cipher check below
        // proves that the data really went through the suite named in the case.
        TlsTestServer server(certs().good, {.max_version = c.version,
                                            .tls12_ciphers = c.tls12_ciphers,
                                            .tls13_suites = c.tls13_suites});
        asio::io_context io;
        bool closed = false;
        auto got = run_task(io, [&]() -> Task<std::vector<std::byte>> {
            auto s = co_await connect_tls(server.port(), "localhost", false, certs().trust);
            // An empty result fails the comparison below, so a refused connection is reported
            // there instead of being dereferenced.
            if (!s) co_return std::vector<std::byte>{};
            auto echoed = co_await echo_through(**s, data);
            closed = co_await close_and_see_end(**s);
            co_return echoed;
        }(), 2);
        server.join();
        EXPECT_EQ(server.cipher, c.agreed);
        EXPECT_TRUE(got == data);
        EXPECT_EQ(server.echoed, data.size());
        EXPECT_TRUE(closed);
    }
}

// The layer below may hand over ciphertext a byte at a time and take it a few bytes at a time.
TEST(TlsConnect, InnerStreamWithTinyReadsAndWrites) {
    TlsTestServer server(certs().good);
    const auto data = random_bytes(64 * 1024);
    std::vector<std::byte> got;
    // A 5-byte record header now takes five reads to arrive, and a record being sent goes out in
    // many partial writes. The client has to keep its place in both across calls.
    run_relayed(server.port(), {.max_read = 1, .max_write = 5}, [&](StreamPtr inner) -> Task<void> {
        auto s = co_await tls_connect(std::move(inner), "localhost", false, certs().trust);
        EXPECT_TRUE(s);
        if (!s) co_return;
        got = co_await echo_through(**s, data);
        EXPECT_TRUE(co_await close_and_see_end(**s));
    }, pump);
    server.join();
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(server.saw_close_notify);
}

// The server either sends close_notify after its greeting or just drops the connection. Both must
// read as a plain end after "bye", so a missing close_notify is not reported as an error.
TEST(TlsConnect, ReadsEndAtCloseNotifyOrAtTheEndOfTheInnerStream) {
    for (auto mode : {ServerMode::greet_then_notify, ServerMode::greet_then_drop}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TlsTestServer server(certs().good, {.mode = mode});
        asio::io_context io;
        auto seen = run_task(io, [&]() -> Task<std::string> {
            auto s = co_await connect_tls(server.port(), "localhost", false, certs().trust);
            if (!s) co_return s.error().text;
            std::string text;
            std::array<std::byte, 64> buf{};
            for (;;) {
                auto n = co_await (*s)->read(buf);
                if (!n) co_return n.error().text;
                // The suffix tells a clean end apart from an error text, which is returned without
                // it.
                if (*n == 0) co_return text + "|end";
                text += text_of(std::span(buf).first(*n));
            }
        }());
        server.join();
        EXPECT_EQ(seen, "bye|end");
    }
}

// A relay holds back what it writes while read_ready() says the next read needs nothing more
// from the peer, so it must never say so wrongly. Two records and a key update arrive
// together; the peer sends nothing more until we write.
TEST(TlsConnect, ReadReadyOnlyWhileTheNextReadNeedsNothingFromThePeer) {
    TlsTestServer server(certs().good, {.mode = ServerMode::records_then_key_update});
    asio::io_context io;
    auto seen = run_task(io, [&]() -> Task<std::string> {
        auto s = co_await connect_tls(server.port(), "localhost", false, certs().trust);
        if (!s) co_return s.error().text;
        Stream& tls = **s;
        std::string trace;
        // The sizes are chosen to stop at three different points. The first read takes "hello" and
        // leaves "world" already decrypted; the second takes "world" and leaves the record with
        // "!" still sealed; the third takes "!" and leaves the key update.
        std::array<std::byte, 5> buf{};
        // Data opened but not taken; a whole record not yet opened; then only the key update.
        for (std::size_t size : {5, 5, 1}) {
            auto n = co_await tls.read(std::span(buf).first(size));
            if (!n) co_return n.error().text;
            // A plus marks that the next read can be served from what is already here. After "!"
            // bytes may still be waiting, but a key update carries no data, so a read would have
            // to wait for the peer and the answer must be no.
            trace += text_of(std::span(buf).first(*n)) + (tls.read_ready() ? "+ " : "- ");
        }
        // Records after the key update still open with the new keys.
        if (!co_await write_all(tls, as_bytes("x"))) co_return trace + "write failed";
        // The peer was waiting for our write. Its reply "end" comes under the updated keys, so
        // reading it shows that the key update was applied.
        for (;;) {
            auto n = co_await tls.read(buf);
            if (!n) co_return trace + n.error().text;
            if (*n == 0) co_return trace + "|end";
            trace += text_of(std::span(buf).first(*n));
        }
    }());
    server.join();
    EXPECT_EQ(seen, "hello+ world+ !- end|end");
}

// --- What the client puts on the wire, read from the other end of an in-memory pair. ---

struct ClientHello {
    std::vector<std::uint16_t> cipher_suites;
    std::optional<std::string> sni;
    bool alpn = false;
    std::vector<std::uint16_t> groups;
    std::vector<std::uint16_t> key_shares;
    // Kept in the order sent, because one test compares the whole sequence.
    std::vector<std::uint16_t> signature_schemes;
    std::vector<std::uint16_t> versions;
};

// Network byte order, high byte first: the bytes 03 04 give 0x0304. The caller must make sure that
// two bytes can be read at p.
std::uint16_t u16(const std::byte* p) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) << 8 | std::to_integer<unsigned>(p[1]));
}

// Record (5) | handshake header (4) | version (2) | random (32) | session id (1+n)
// | cipher suites (2+n) | compression (1+n) | extensions (2+n): type (2) length (2) data.
std::optional<ClientHello> parse_client_hello(const std::vector<std::byte>& rec) {
    if (rec.size() < 5 + 4 + 2 + 32 + 1 || rec[0] != std::byte{0x16} || rec[5] != std::byte{0x01})
        return std::nullopt;
    ClientHello hello;
    std::size_t at = 5 + 4 + 2 + 32;
    at += 1 + std::to_integer<std::size_t>(rec[at]);
    const std::size_t suites_end = at + 2 + u16(&rec[at]);
    if (suites_end > rec.size()) return std::nullopt;
    for (at += 2; at + 1 < suites_end; at += 2) hello.cipher_suites.push_back(u16(&rec[at]));
    at = suites_end;
    at += 1 + std::to_integer<std::size_t>(rec[at]);
    const std::size_t end = at + 2 + u16(&rec[at]);
    at += 2;
    if (end > rec.size()) return std::nullopt;
    while (at + 4 <= end) {
        const std::uint16_t type = u16(&rec[at]);
        const std::size_t len = u16(&rec[at + 2]);
        const std::byte* data = &rec[at + 4];
        if (type == 0) hello.sni = std::string(reinterpret_cast<const char*>(data + 5), u16(data + 3));
        if (type == 16) hello.alpn = true;
        if (type == 10)
            for (std::size_t i = 2; i + 1 < len; i += 2) hello.groups.push_back(u16(data + i));
        if (type == 51)  // each share: group (2), key length (2), key
            for (std::size_t i = 2; i + 3 < len; i += 4 + u16(data + i + 2)) hello.key_shares.push_back(u16(data + i));
        if (type == 13)
            for (std::size_t i = 2; i + 1 < len; i += 2) hello.signature_schemes.push_back(u16(data + i));
        if (type == 43)
            for (std::size_t i = 1; i + 1 < len; i += 2) hello.versions.push_back(u16(data + i));
        at += 4 + len;
    }
    return hello;
}

// Both optionals carry meaning: no hello means that no readable ClientHello came, and the result
// is empty until tls_connect has returned.
struct Outcome {
    std::optional<ClientHello> hello;
    std::size_t bytes_seen = 0;
    std::optional<Result<StreamPtr>> result;
};

// Runs tls_connect over a memory pair, captures the first record it sends (if any), then
// hangs up on it.
Outcome hello_then_hang_up(std::string server_name, bool insecure) {
    asio::io_context io;
    auto [client_end, server_end] = make_memory_stream_pair(io.get_executor());
    Outcome out;
    run_task(io, [&]() -> Task<void> {
        auto client = [&]() -> Task<void> {
            out.result.emplace(co_await tls_connect(std::move(client_end), server_name, insecure, default_trust_store()));
        };
        auto server = [&]() -> Task<void> {
            std::vector<std::byte> rec(5);
            auto st = co_await read_exact(*server_end, rec, "eof");
            if (st) {
                rec.resize(5 + u16(&rec[3]));
                st = co_await read_exact(*server_end, std::span(rec).subspan(5), "eof");
            }
            if (st) out.hello = parse_client_hello(rec);
            // With nothing written, the client's failure dropped its end: we read an end.
            std::array<std::byte, 1> more{};
            if (!st) out.bytes_seen = (co_await server_end->read(more)).value();
            else out.bytes_seen = rec.size();
            server_end.reset();
        };
        co_await testing::run_all(client(), server());
    }());
    return out;
}

// The name goes out as written, with its capitals, while the IPv4 and IPv6 addresses must leave
// the extension out altogether, since it carries host names only.
TEST(TlsConnect, ClientHelloCarriesSniOnlyForDnsNamesAndNoAlpn) {
    struct Case {
        const char* server_name;
        std::optional<std::string> sni;
    };
    for (const auto& c : {Case{"Example.com", "Example.com"}, Case{"203.0.113.7", std::nullopt},
                          Case{"2001:db8::1", std::nullopt}}) {
        SCOPED_TRACE(c.server_name);
        auto out = hello_then_hang_up(c.server_name, false);
        ASSERT_TRUE(out.hello);
        EXPECT_EQ(out.hello->sni, c.sni);
        EXPECT_FALSE(out.hello->alpn);
        EXPECT_NE(std::find(out.hello->versions.begin(), out.hello->versions.end(), 0x0304), out.hello->versions.end());
        EXPECT_NE(std::find(out.hello->versions.begin(), out.hello->versions.end(), 0x0303), out.hello->versions.end());
        // The peer hung up in the middle of the handshake.
        ASSERT_TRUE(out.result && !*out.result);
        // A peer that leaves during the handshake must be reported as an end of stream and not as
        // a TLS protocol error.
        EXPECT_EQ(out.result->error(), Error::eof("tls handshake eof"));
    }
}

// The offer is the AEAD suites and three elliptic-curve groups, in OpenSSL's order of
// preference, whether or not the certificate is checked, and nothing weaker.
TEST(TlsConnect, ClientHelloOffersOnlyAeadSuitesWithEcdheAndThreeGroups) {
    const std::vector<std::uint16_t> suites{
        0x1302, 0x1303, 0x1301,  // TLS 1.3: AES-256-GCM, ChaCha20-Poly1305, AES-128-GCM
        0xC02C, 0xC030,          // ECDHE-ECDSA / ECDHE-RSA with AES-256-GCM
        0xCCA9, 0xCCA8,          // ... with ChaCha20-Poly1305
        0xC02B, 0xC02F,          // ... with AES-128-GCM
        0x00FF,                  // not a suite: the secure-renegotiation signal of TLS 1.2
    };
    const std::vector<std::uint16_t> groups{0x001D, 0x0017, 0x0018};  // X25519, P-256, P-384
    for (bool insecure : {false, true}) {
        SCOPED_TRACE(insecure);
        auto out = hello_then_hang_up("example.com", insecure);
        ASSERT_TRUE(out.hello);
        EXPECT_EQ(out.hello->cipher_suites, suites);
        EXPECT_EQ(out.hello->groups, groups);
        EXPECT_EQ(out.hello->key_shares, std::vector<std::uint16_t>{0x001D});
    }
}

// A server that will only agree to something outside the offer gets no connection.
// Whether this machine's OpenSSL can serve a TLS 1.2 cipher list at all (at security level 0).
bool openssl_has_tls12_ciphers(const std::string& list) {
    if (list.empty()) return true;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_set_security_level(ctx.get(), 0);
    const bool known = SSL_CTX_set_cipher_list(ctx.get(), list.c_str()) == 1;
    ERR_clear_error();
    return known;
}

TEST(TlsConnect, ServersThatInsistOnWeakerCryptographyAreRefused) {
    const auto& c = certs();
    const KeyAndCert rsa = make_cert({.dns_names = {"localhost"}, .rsa_bits = 2048}, &c.ca);
    const KeyAndCert rsa_1024 = make_cert({.dns_names = {"localhost"}, .rsa_bits = 1024}, &c.ca);
    struct Case {
        const char* what;
        const KeyAndCert& cert;
        testing::ServerOptions options;
        bool connects;
    };
    const Case cases[] = {
        {"ECDHE-RSA with AES-GCM: offered", rsa, {.max_version = TLS1_2_VERSION, .tls12_ciphers = "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        {"static RSA, CBC, SHA-1", rsa, {.max_version = TLS1_2_VERSION, .tls12_ciphers = "AES128-SHA"}, false},
        {"static RSA, AES-GCM", rsa, {.max_version = TLS1_2_VERSION, .tls12_ciphers = "AES256-GCM-SHA384"}, false},
        {"ECDHE, CBC, SHA-1", c.good, {.max_version = TLS1_2_VERSION, .tls12_ciphers = "ECDHE-ECDSA-AES128-SHA"}, false},
        {"ECDHE, CBC, SHA-256", rsa, {.max_version = TLS1_2_VERSION, .tls12_ciphers = "ECDHE-RSA-AES128-SHA256"}, false},
        {"finite-field DHE with AES-GCM", rsa, {.max_version = TLS1_2_VERSION, .tls12_ciphers = "DHE-RSA-AES128-GCM-SHA256"}, false},
        {"TLS 1.3 on P-521 only", c.good, {.groups = "P-521"}, false},
        {"TLS 1.2 on P-521 only", c.good, {.max_version = TLS1_2_VERSION, .groups = "P-521"}, false},
        {"a 1024-bit RSA key", rsa_1024, {.max_version = TLS1_2_VERSION, .tls12_ciphers = "ECDHE-RSA-AES128-GCM-SHA256"}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (!openssl_has_tls12_ciphers(k.options.tls12_ciphers)) {
            // Debian's OpenSSL 3.0.19 has no finite-field DHE suites left to serve.
            std::printf("skipped, this OpenSSL has no %s: %s\n", k.options.tls12_ciphers.c_str(), k.what);
            continue;
        }
        TlsTestServer server(k.cert, k.options);
        asio::io_context io;
        auto s = run_task(io, [&]() -> Task<Result<StreamPtr>> {
            auto r = co_await connect_tls(server.port(), "localhost", false, c.trust);
            if (r) co_await close_and_see_end(**r);
            co_return r;
        }());
        server.join();
        EXPECT_EQ(s.ok(), k.connects) << (s ? server.cipher : s.error().text);
        EXPECT_EQ(server.handshake_ok, k.connects) << server.handshake_error;
    }
}

// Comparing the vectors whole makes order count, and a scheme that is added or missing fails too.
TEST(TlsConnect, AcceptAnyAdvertisesItsSignatureSchemesInOrder) {
    auto out = hello_then_hang_up("example.com", true);
    ASSERT_TRUE(out.hello);
    const std::vector<std::uint16_t> expected{0x0401, 0x0501, 0x0601, 0x0403, 0x0503,
                                              0x0804, 0x0805, 0x0806, 0x0807};
    EXPECT_EQ(out.hello->signature_schemes, expected);
}

// The name is checked before anything is written, so the server side reads an end instead of a
// record. Zero bytes seen together with the exact error rules out a handshake that started and
// then failed.
TEST(TlsConnect, BadServerNameFailsBeforeAnyByteIsSent) {
    for (const char* name : {"bad name", "a..b", "host/path", ""}) {
        SCOPED_TRACE(name);
        auto out = hello_then_hang_up(name, false);
        EXPECT_FALSE(out.hello);
        EXPECT_EQ(out.bytes_seen, 0u);
        ASSERT_TRUE(out.result && !*out.result);
        EXPECT_EQ(out.result->error(), Error::invalid_data("tls: invalid server name"));
    }
}

TEST(TlsServerName, Rules) {
    using Kind = ServerName::Kind;
    struct Case {
        const char* text;
        std::optional<ServerName> expected;
    };
    // The cases keep pointers into these two strings, so they have to outlive the table. They sit
    // on either side of the DNS limit of 63 characters per label.
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // The accepted rows also fix the stored form: a DNS name keeps its case, while an address is
    // rewritten, so "2001:DB8::1" becomes "2001:db8::1".
    const Case cases[] = {
        {"example.com", ServerName{Kind::dns, "example.com"}},
        {"Mixed.Case-Host_1.example", ServerName{Kind::dns, "Mixed.Case-Host_1.example"}},
        {"localhost", ServerName{Kind::dns, "localhost"}},
        {"203.0.113.7", ServerName{Kind::ip, "203.0.113.7"}},
        {"::1", ServerName{Kind::ip, "::1"}},
        {"2001:DB8::1", ServerName{Kind::ip, "2001:db8::1"}},
        {label63.c_str(), ServerName{Kind::dns, label63}},
        {"", std::nullopt},
        {"has space.com", std::nullopt},
        {"a..b", std::nullopt},
        {".a", std::nullopt},
        {"a.", std::nullopt},
        {"[::1]", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"caf\xc3\xa9.example", std::nullopt},
        {"a*.example", std::nullopt},
        {label64.c_str(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = tls_server_name(c.text);
        // Has to stop the test on a mismatch, because the lines below dereference the expected
        // value whenever the call succeeded.
        ASSERT_EQ(got.ok(), c.expected.has_value());
        if (got)
            EXPECT_EQ(*got, *c.expected);
        else
            EXPECT_EQ(got.error(), Error::invalid_data("tls: invalid server name"));
    }
}

// Passes the server's bytes on, flipping one bit in the last byte (the tag's) of the first
// record whose body is `length` bytes long.
Task<void> pump_flipping(Stream& from, Stream& to, std::size_t length) {
    std::vector<std::byte> buf(16 * 1024);
    std::array<std::byte, 5> header{};
    // This state is kept outside the read loop because a record may be split anywhere, even inside
    // its header, and go on in the next read.
    std::size_t header_have = 0;
    std::size_t body_left = 0;
    bool flip_this = false;
    bool flipped = false;
    for (;;) {
        auto n = co_await from.read(buf);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) {
            // No body bytes left means that this byte belongs to a header. Once five are
            // collected, bytes 3 and 4 give the body's length and the count for the next header
            // starts again.
            if (body_left == 0) {
                header[header_have++] = buf[i];
                if (header_have < header.size()) continue;
                header_have = 0;
                body_left = u16(&header[3]);
                // Decided per record, when its length is known. After the first hit the flag keeps
                // later records of the same length unchanged.
                flip_this = !flipped && body_left == length;
                continue;
            }
            // The counter reaches zero on the body's last byte, so for a length of 20 the 20th
            // byte is changed. The length itself stays as it was, and the client still finds the
            // record's borders.
            if (--body_left == 0 && flip_this) {
                buf[i] ^= std::byte{1};
                flipped = true;
                flip_this = false;
            }
        }
        if (!co_await write_all(to, std::span(buf).first(*n))) break;
    }
    co_await to.shutdown();
}

// A record whose tag does not match is refused, never delivered: the server's "bye" (in
// TLS 1.3 a 20-byte body: 3 bytes, the content type, the tag) arrives with one bit changed.
TEST(TlsConnect, TamperedRecordFailsTheRead) {
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"}) {
        SCOPED_TRACE(suite);
        TlsTestServer server(certs().good, {.mode = ServerMode::greet_then_notify, .tls13_suites = suite});
        std::string seen;
        run_relayed(server.port(), {}, [&](StreamPtr inner) -> Task<void> {
            auto s = co_await tls_connect(std::move(inner), "localhost", false, certs().trust);
            if (!s) {
                // The prefix keeps a failure in the handshake from passing for the failed read
                // that the test expects.
                seen = "handshake: " + s.error().text;
                co_return;
            }
            std::array<std::byte, 64> buf{};
            for (;;) {
                auto n = co_await (*s)->read(buf);
                if (!n) {
                    seen += "error: " + n.error().text;
                    break;
                }
                if (*n == 0) break;
                seen += text_of(std::span(buf).first(*n));
            }
        }, [](Stream& from, Stream& to) { return pump_flipping(from, to, 20); });
        server.join();
        // The text must hold the error alone. If any of "bye" had been delivered first, it would
        // stand in front of it.
        EXPECT_EQ(seen, "error: tls: decryption failed or bad record mac");
    }
}

}  // namespace
}  // namespace quillon
