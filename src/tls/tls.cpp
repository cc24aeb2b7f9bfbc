#include "tls/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

namespace quillon {
namespace {

// OpenSSL talks to a memory BIO pair; we move ciphertext between the pair and the inner
// stream ourselves, which lets the layer below be any Stream.
constexpr std::size_t k_bio_buffer = 34 * 1024;      // two full records each way
constexpr std::size_t k_inner_read = 16 * 1024;      // ciphertext pulled per inner read
constexpr std::size_t k_record_plain = 16 * 1024;    // plaintext of one full record
constexpr std::size_t k_plain_per_write = 4 * k_record_plain;

// AcceptAny's signature schemes, in the order advertised.
constexpr const char* k_accept_any_sigalgs =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519";

int accept_any(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) { return 1; }

// One client context for the process; everything that differs between connections is set on
// the connection's own SSL object, and with the session cache off and no tickets nothing
// carries over from one connection to the next.
SSL_CTX* client_context() {
    static SSL_CTX* const ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr) return c;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
        // One record per SSL_write call, and the buffer may move between retries.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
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
    explicit TlsStream(StreamPtr inner) : inner_(std::move(inner)) {}

    ~TlsStream() override {
        if (ssl_ != nullptr) SSL_free(ssl_);  // frees the SSL side of the pair
        if (net_ != nullptr) BIO_free(net_);
    }

    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    Status configure(const ServerName& name, bool allow_insecure, const TrustStore& trust) {
        SSL_CTX* ctx = client_context();
        if (ctx == nullptr) return Error::other("tls: cannot create client context");
        ssl_ = SSL_new(ctx);
        BIO* internal = nullptr;
        if (ssl_ == nullptr || BIO_new_bio_pair(&internal, k_bio_buffer, &net_, k_bio_buffer) != 1) {
            ERR_clear_error();
            return Error::other("tls: cannot create connection");
        }
        SSL_set_bio(ssl_, internal, internal);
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
                feed_locked();
                ERR_clear_error();
                rc = SSL_do_handshake(ssl_);
                if (rc != 1) err = SSL_get_error(ssl_, rc);
                if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                    failure = tls_error(ssl_, err);
                drain_locked();
            }
            // Our flight (or the alert that explains a failure) goes out before anything else.
            auto sent = co_await send_pending();
            if (failure) co_return std::move(*failure);
            if (!sent) co_return sent.take_error();
            if (rc == 1) co_return Status{};
            if (err == SSL_ERROR_WANT_WRITE || in_off_ < in_len_) continue;
            auto n = co_await inner_->read(std::span(in_buf_));
            if (!n) co_return n.take_error();
            if (*n == 0) co_return Error::eof("tls handshake eof");
            in_off_ = 0;
            in_len_ = *n;
        }
    }

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                feed_locked();
                ERR_clear_error();
                std::size_t n = 0;
                int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
                int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
                std::optional<Error> failure;
                if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE &&
                    err != SSL_ERROR_ZERO_RETURN)
                    failure = tls_error(ssl_, err);
                // Anything reading made us say (a key update, an alert) leaves with the next
                // write or flush; the writer side is the only one that writes to the inner stream.
                drain_locked();
                if (rc == 1) co_return n;
                if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};  // close_notify
                if (failure) co_return std::move(*failure);
                if (err == SSL_ERROR_WANT_WRITE || in_off_ < in_len_) continue;
            }
            if (inner_ended_) co_return std::size_t{0};
            auto n = co_await inner_->read(std::span(in_buf_));
            if (!n) co_return n.take_error();
            if (*n == 0) {
                // The inner stream's end ends ours too, close_notify or not.
                inner_ended_ = true;
                co_return std::size_t{0};
            }
            in_off_ = 0;
            in_len_ = *n;
        }
    }

    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        std::size_t taken = 0;
        std::optional<Error> failure;
        {
            std::lock_guard lock(mutex_);
            const std::size_t limit = std::min(buf.size(), k_plain_per_write);
            while (taken < limit) {
                ERR_clear_error();
                std::size_t n = 0;
                int rc = SSL_write_ex(ssl_, buf.data() + taken, std::min(limit - taken, k_record_plain), &n);
                if (rc == 1) {
                    taken += n;
                    drain_locked();
                    continue;
                }
                int err = SSL_get_error(ssl_, rc);
                if (err == SSL_ERROR_WANT_WRITE && drain_locked() > 0) continue;
                failure = tls_error(ssl_, err);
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
            drain_locked();
        }
        auto sent = co_await send_pending();
        if (!sent) co_return sent;
        co_return co_await inner_->shutdown();
    }

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
    // Moves buffered ciphertext from the inner stream into the pair, as far as it has room.
    void feed_locked() {
        while (in_off_ < in_len_) {
            int n = BIO_write(net_, in_buf_.data() + in_off_, static_cast<int>(in_len_ - in_off_));
            if (n <= 0) break;
            in_off_ += static_cast<std::size_t>(n);
        }
    }

    // Appends whatever OpenSSL has written to the pair to `pending_`; returns the byte count.
    std::size_t drain_locked() {
        std::size_t total = 0;
        while (std::size_t avail = BIO_ctrl_pending(net_)) {
            const std::size_t at = pending_.size();
            pending_.resize(at + avail);
            int n = BIO_read(net_, pending_.data() + at, static_cast<int>(avail));
            pending_.resize(at + static_cast<std::size_t>(std::max(n, 0)));
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        return total;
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
    BIO* net_ = nullptr;
    // Guards ssl_, net_ and pending_: OpenSSL objects are not thread-safe, and a read and a
    // write may run at the same time on different threads. Never held across a co_await.
    std::mutex mutex_;
    std::vector<std::byte> pending_;
    std::vector<std::byte> sending_;
    // The reader's (and, before the stream is handed out, the handshake's) own.
    std::array<std::byte, k_inner_read> in_buf_{};
    std::size_t in_off_ = 0;
    std::size_t in_len_ = 0;
    bool inner_ended_ = false;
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

}  // namespace quillon
