#include "tls/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tls/fast_gcm.h"

namespace quillon {
namespace {

// OpenSSL talks to a BIO of our own that reads straight from the ciphertext we pulled from
// the inner stream and appends what it writes to our outgoing buffer, which lets the layer
// below be any Stream with no copy in between. Inner reads are large so that one wake-up
// carries several records: per-wake-up cost, not AES, dominates at these rates.
constexpr std::size_t k_inner_read = 64 * 1024;      // ciphertext pulled per inner read
// Inner reads go to a small buffer inside the stream until one after the handshake fills it;
// the large buffer comes with the first that does and stays. The server's handshake flight
// fills the small buffer more often than not but says nothing about the traffic to come, so
// a connection that only sees small records (an idle one) never makes the large one resident.
constexpr std::size_t k_small_read = 1024;
constexpr std::size_t k_record_plain = 16 * 1024;    // plaintext of one full record
constexpr std::size_t k_plain_per_write = 4 * k_record_plain;

// What the client offers: the AEAD suites of TLS 1.3, the TLS 1.2 suites with an ECDHE key
// exchange and an AEAD cipher, and three elliptic-curve groups, each in OpenSSL's order of
// preference. Nothing weaker (no static RSA, no CBC, no finite-field DH), whatever OpenSSL's
// defaults or the machine's OpenSSL configuration would add.
constexpr const char* k_tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
constexpr const char* k_tls12_suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char* k_groups = "X25519:P-256:P-384";
// Level 2: keys of at least 112 bits' strength (RSA and DH from 2048 bits), no SHA-1
// signatures in certificates.
constexpr int k_security_level = 2;

// AcceptAny's signature schemes, in the order advertised.
constexpr const char* k_accept_any_sigalgs =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519";

int accept_any(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) { return 1; }

// The BIO's data: the unread window of the reader's ciphertext buffer and the outgoing
// buffer. OpenSSL calls in only while the stream's mutex is held.
struct BioLink {
    const std::byte* in = nullptr;
    std::size_t* in_off = nullptr;
    std::size_t* in_len = nullptr;
    std::vector<std::byte>* out = nullptr;
};

int link_read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
    auto* link = static_cast<BioLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t avail = *link->in_len - *link->in_off;
    if (avail == 0) {
        // More arrives with the next inner read; the end of the inner stream is handled above us.
        BIO_set_retry_read(bio);
        return 0;
    }
    const std::size_t n = std::min(avail, size);
    std::memcpy(data, link->in + *link->in_off, n);
    *link->in_off += n;
    *done = n;
    return 1;
}

int link_write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
    auto* link = static_cast<BioLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto* p = reinterpret_cast<const std::byte*>(data);
    link->out->insert(link->out->end(), p, p + size);
    *done = size;
    return 1;
}

long link_ctrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING: {
        auto* link = static_cast<BioLink*>(BIO_get_data(bio));
        return static_cast<long>(*link->in_len - *link->in_off);
    }
    default:
        return 0;
    }
}

int link_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* link_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillon stream");
        if (m == nullptr) return m;
        BIO_meth_set_read_ex(m, link_read);
        BIO_meth_set_write_ex(m, link_write);
        BIO_meth_set_ctrl(m, link_ctrl);
        BIO_meth_set_create(m, link_create);
        return m;
    }();
    return method;
}

// One client context for the process; everything that differs between connections is set on
// the connection's own SSL object, and with the session cache off and no tickets nothing
// carries over from one connection to the next.
SSL_CTX* client_context() {
    static SSL_CTX* const ctx = [] {
        SSL_CTX* c = SSL_CTX_new_ex(nullptr, fast_gcm_properties(), TLS_client_method());
        if (c == nullptr) return c;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_security_level(c, k_security_level);
        if (SSL_CTX_set_ciphersuites(c, k_tls13_suites) != 1 ||
            SSL_CTX_set_cipher_list(c, k_tls12_suites) != 1 || SSL_CTX_set1_groups_list(c, k_groups) != 1) {
            // Never OpenSSL's wider defaults instead: no context, no connection.
            SSL_CTX_free(c);
            ERR_clear_error();
            return static_cast<SSL_CTX*>(nullptr);
        }
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
        // One record per SSL_write call, and the buffer may move between retries. OpenSSL's
        // record buffers (about 17 KiB each way) go back to the heap as soon as they are empty,
        // not at the end of the connection: an idle connection keeps neither.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
        // OpenSSL takes what we received a buffer at a time: one call into our BIO per buffer,
        // not two per record (its header, then its body). With servers that send small records
        // its read buffer then empties, and goes back, once per buffer, not once per record.
        SSL_CTX_set_read_ahead(c, 1);
        return c;
    }();
    return ctx;
}

// The error of a failed SSL call, taken from this thread's error queue (which it empties).
Error tls_error(SSL* ssl, int ssl_error) {
    if (ssl_error == SSL_ERROR_SSL) {
        unsigned long e = ERR_peek_last_error();
        const char* reason = ERR_reason_error_string(e);
        std::string text = "tls: ";
        text += reason != nullptr ? reason : "handshake failed";
        if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            text += ": ";
            text += X509_verify_cert_error_string(SSL_get_verify_result(ssl));
        }
        ERR_clear_error();
        return Error::other(std::move(text));
    }
    ERR_clear_error();
    return Error::other("tls: unexpected library state " + std::to_string(ssl_error));
}

class TlsStream final : public Stream {
public:
    explicit TlsStream(StreamPtr inner)
        : inner_(std::move(inner)) {
        link_ = {small_in_, &in_off_, &in_len_, &pending_};
    }

    ~TlsStream() override {
        if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO too
    }

    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    Status configure(const ServerName& name, bool allow_insecure, const TrustStore& trust) {
        SSL_CTX* ctx = client_context();
        if (ctx == nullptr) return Error::other("tls: cannot create client context");
        ssl_ = SSL_new(ctx);
        const BIO_METHOD* method = link_method();
        BIO* bio = ssl_ != nullptr && method != nullptr ? BIO_new(method) : nullptr;
        if (bio == nullptr) {
            ERR_clear_error();
            return Error::other("tls: cannot create connection");
        }
        BIO_set_data(bio, &link_);
        SSL_set_bio(ssl_, bio, bio);
        SSL_set_connect_state(ssl_);

        bool ok = true;
        if (name.kind == ServerName::Kind::dns)
            ok = SSL_set_tlsext_host_name(ssl_, name.text.c_str()) == 1;
        if (allow_insecure) {
            SSL_set_verify(ssl_, SSL_VERIFY_PEER, accept_any);
            ok = ok && SSL_set1_sigalgs_list(ssl_, k_accept_any_sigalgs) == 1;
        } else {
            SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
            ok = ok && SSL_set1_verify_cert_store(ssl_, trust.native()) == 1;
            if (name.kind == ServerName::Kind::dns) {
                SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                ok = ok && SSL_set1_host(ssl_, name.text.c_str()) == 1;
            } else {
                ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.text.c_str()) == 1;
            }
        }
        if (!ok) {
            ERR_clear_error();
            return Error::other("tls: cannot configure connection");
        }
        return {};
    }

    Task<Status> handshake() {
        for (;;) {
            int rc = 0;
            int err = SSL_ERROR_NONE;
            std::optional<Error> failure;
            {
                std::lock_guard lock(mutex_);
                ERR_clear_error();
                rc = SSL_do_handshake(ssl_);
                if (rc != 1) err = SSL_get_error(ssl_, rc);
                if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                    failure = tls_error(ssl_, err);
            }
            // Our flight (or the alert that explains a failure) goes out before anything else.
            auto sent = co_await send_pending();
            if (failure) co_return std::move(*failure);
            if (!sent) co_return sent.take_error();
            if (rc == 1) co_return Status{};
            if (err == SSL_ERROR_WANT_WRITE || in_off_ < in_len_) continue;
            const ByteSpan window = read_window();
            auto n = co_await inner_->read(window);
            if (!n) co_return n.take_error();
            if (*n == 0) co_return Error::eof("tls handshake eof");
            std::lock_guard lock(mutex_);
            in_off_ = 0;
            in_len_ = *n;
        }
    }

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (read_failure_) co_return *read_failure_;
                // Every record already received goes out in this one call, as far as the
                // caller's buffer reaches: servers that send small records would otherwise
                // cost a round through the caller per record.
                std::size_t filled = 0;
                // The error queue stays empty while calls succeed or want more input, so
                // clearing it once serves every record of this call.
                ERR_clear_error();
                while (filled < buf.size()) {
                    std::size_t n = 0;
                    int rc = SSL_read_ex(ssl_, buf.data() + filled, buf.size() - filled, &n);
                    if (rc == 1) {
                        filled += n;
                        continue;
                    }
                    int err = SSL_get_error(ssl_, rc);
                    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
                    // close_notify ends the stream; anything else is an error. Either one
                    // waits until the bytes before it are delivered.
                    if (err == SSL_ERROR_ZERO_RETURN) {
                        if (filled > 0) break;
                        co_return std::size_t{0};
                    }
                    Error failure = tls_error(ssl_, err);
                    if (filled > 0) {
                        read_failure_ = std::move(failure);
                        break;
                    }
                    co_return failure;
                }
                // Anything reading made us say (a key update, an alert) sits in `pending_` and
                // leaves with the next write or flush; only the writer side writes to the inner
                // stream.
                if (filled > 0) co_return filled;
                if (in_off_ < in_len_) continue;
            }
            if (inner_ended_) co_return std::size_t{0};
            {
                // The record buffers outlive a record that carried no data (a session ticket,
                // say), whatever the mode above; they too go back while we wait for the peer.
                // OpenSSL keeps any that still hold part of a record.
                std::lock_guard lock(mutex_);
                SSL_free_buffers(ssl_);
            }
            // The window is empty, so nothing else touches the buffer while the read runs.
            const ByteSpan window = read_window();
            auto n = co_await inner_->read(window);
            if (!n) co_return n.take_error();
            if (*n == 0) {
                // The inner stream's end ends ours too, close_notify or not.
                inner_ended_ = true;
                co_return std::size_t{0};
            }
            std::lock_guard lock(mutex_);
            in_off_ = 0;
            in_len_ = *n;
            if (*n == window.size()) large_reads_ = true;
        }
    }

    // Whole records that we hold but OpenSSL has not opened may carry no data (a ticket, a key
    // update), so a peek opens them, acting on them as a read would, to see whether data or
    // the end of the stream is among them.
    bool closed_by_peer() override { return inner_->closed_by_peer(); }
    bool rehome(const asio::any_io_executor& executor) override { return inner_->rehome(executor); }

    bool read_ready() override {
        std::lock_guard lock(mutex_);
        if (read_failure_ || SSL_pending(ssl_) > 0) return true;
        if (in_off_ == in_len_ && SSL_has_pending(ssl_) == 0) return false;
        ERR_clear_error();
        std::byte probe{};
        std::size_t n = 0;
        const int rc = SSL_peek_ex(ssl_, &probe, 1, &n);
        if (rc == 1) return true;
        const int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
        // The next read ends at once: at close_notify, or with this error, kept for it.
        if (err != SSL_ERROR_ZERO_RETURN) read_failure_ = tls_error(ssl_, err);
        return true;
    }

    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        std::size_t taken = 0;
        std::optional<Error> failure;
        {
            std::lock_guard lock(mutex_);
            const std::size_t limit = std::min(buf.size(), k_plain_per_write);
            ERR_clear_error();  // once: the loop ends at the first failure
            while (taken < limit) {
                std::size_t n = 0;
                int rc = SSL_write_ex(ssl_, buf.data() + taken, std::min(limit - taken, k_record_plain), &n);
                if (rc == 1) {
                    taken += n;
                    continue;
                }
                failure = tls_error(ssl_, SSL_get_error(ssl_, rc));
                break;
            }
        }
        auto sent = co_await send_pending();
        if (!sent) co_return sent.take_error();
        // Bytes already encrypted count as taken; a failure after them shows on the next call.
        if (taken == 0 && failure) co_return std::move(*failure);
        co_return taken;
    }

    Task<Status> flush() override {
        auto sent = co_await send_pending();
        if (!sent) co_return sent;
        co_return co_await inner_->flush();
    }

    Task<Status> shutdown() override {
        {
            std::lock_guard lock(mutex_);
            ERR_clear_error();
            SSL_shutdown(ssl_);  // queues close_notify; the peer's answer is read by read()
            ERR_clear_error();
        }
        auto sent = co_await send_pending();
        if (!sent) co_return sent;
        co_return co_await inner_->shutdown();
    }

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

    bool close_notify_received() {
        std::lock_guard lock(mutex_);
        return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
    }

private:
    // Where the next inner read lands; called only while the window is empty.
    ByteSpan read_window() {
        if (!large_reads_) return ByteSpan(small_in_, k_small_read);
        if (!in_buf_) {
            in_buf_ = std::make_unique_for_overwrite<std::byte[]>(k_inner_read);
            std::lock_guard lock(mutex_);
            link_.in = in_buf_.get();
        }
        return ByteSpan(in_buf_.get(), k_inner_read);
    }

    // Writes out what is pending. Only the writer side (write, flush, shutdown, handshake) calls
    // this, one call at a time, so `sending_` is the writer's own; the reader may append to
    // `pending_` meanwhile, which is why the two are swapped rather than shared.
    Task<Status> send_pending() {
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) co_return Status{};
            std::swap(pending_, sending_);
        }
        auto st = co_await write_all(*inner_, sending_);
        sending_.clear();
        co_return st;
    }

    StreamPtr inner_;
    SSL* ssl_ = nullptr;
    // Guards ssl_, pending_ and the read window (in_off_, in_len_): OpenSSL objects are not
    // thread-safe, and a read and a write may run at the same time on different threads (a
    // write may make OpenSSL read). Never held across a co_await.
    std::mutex mutex_;
    std::vector<std::byte> pending_;
    std::vector<std::byte> sending_;
    // Filled by the reader (and, before the stream is handed out, the handshake) only while
    // the window is empty; not zeroed, so an idle connection does not make them resident.
    std::unique_ptr<std::byte[]> in_buf_;  // once an inner read has filled small_in_
    bool large_reads_ = false;
    std::size_t in_off_ = 0;
    std::size_t in_len_ = 0;
    bool inner_ended_ = false;
    std::optional<Error> read_failure_;  // found after bytes that were delivered first
    BioLink link_;
    std::byte small_in_[k_small_read];
};

}  // namespace

Task<Result<StreamPtr>> tls_connect(StreamPtr inner, std::string server_name, bool allow_insecure,
                                    TrustStore trust) {
    auto name = tls_server_name(server_name);
    if (!name) co_return name.take_error();
    auto stream = std::make_unique<TlsStream>(std::move(inner));
    if (auto st = stream->configure(*name, allow_insecure, trust); !st) co_return st.take_error();
    if (auto st = co_await stream->handshake(); !st) co_return st.take_error();
    co_return StreamPtr(std::move(stream));
}

bool tls_close_notify_received(Stream& stream) {
    auto* tls = dynamic_cast<TlsStream*>(&stream);
    return tls != nullptr && tls->close_notify_received();
}

}  // namespace quillon
