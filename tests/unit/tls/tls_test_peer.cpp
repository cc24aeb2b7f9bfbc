/*
 * Makes certificates in memory and runs a one-connection OpenSSL server on a loopback port.
 * make_cert builds a key and a certificate, signed by itself or by an issuer such as an earlier
 * result; the server's constructor loads such a pair, binds, listens and only then starts the
 * thread. serve() takes one client through the handshake and the chosen mode, writing its results
 * to plain fields without a lock, so a test reads them after join(). check() turns a failed setup
 * step into an exception, while a failed handshake is reported as text in handshake_error.
 */
#include "tls_test_peer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quillon::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test peer: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" and "keyid" values are worked out from these two certificates, so the subject's
    // public key must be set before its key identifier is added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

#ifdef _WIN32
void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
void set_io_limit(int fd, int seconds) {
    // Winsock takes this limit in milliseconds, so 10 seconds becomes 10000; the POSIX version
    // takes a timeval.
    const DWORD limit = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}
#else
void close_socket(int fd) { ::close(fd); }
void set_io_limit(int fd, int seconds) {
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
#endif

// Returns the oldest queued error, then empties the queue. With nothing queued the text is that of
// error code 0, not an empty string.
std::string last_ssl_error() {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

std::string KeyAndCert::cert_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // The bytes belong to the BIO, so they are copied out before it is freed on return.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

KeyAndCert make_cert(const CertSpec& wanted, const KeyAndCert* issuer) {
    // Shared by all calls and atomic, so certificates made on different threads still get
    // different serial numbers.
    static std::atomic<long> serial{1};
    KeyAndCert out;
    out.key.reset(wanted.rsa_bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(wanted.rsa_bits)) : EVP_EC_gen("P-256"),
                  EVP_PKEY_free);
    out.cert.reset(X509_new(), X509_free);
    check(out.key && out.cert, "key");
    X509* cert = out.cert.get();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    const long day = 24 * 3600;
    // Expired means valid from 30 days ago until yesterday; otherwise from yesterday until 30 days
    // ahead. The day of slack at the start tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), wanted.expired ? -30 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(cert), wanted.expired ? -day : 30 * day);
    X509_set_pubkey(cert, out.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()), -1, -1, 0);
    X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    add_ext(cert, issuer_cert, NID_basic_constraints, wanted.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_ext(cert, issuer_cert, NID_key_usage,
            wanted.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
    // Copied from the issuer's subject key identifier, which make_cert puts in each certificate it
    // makes.
    if (issuer != nullptr) add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& d : wanted.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : wanted.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) add_ext(cert, issuer_cert, NID_subject_alt_name, san);
    EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : out.key.get();
    // Signing comes last because the signature covers every field and extension set above.
    check(X509_sign(cert, signer, EVP_sha256()) > 0, "sign");
    return out;
}

TlsTestServer::TlsTestServer(const KeyAndCert& identity, ServerOptions options) : options_(options) {
    // OpenSSL's own algorithms only, whatever else the process has loaded: the client's are
    // checked against them.
    ctx_.reset(SSL_CTX_new_ex(nullptr, "provider=default", TLS_server_method()), SSL_CTX_free);
    check(ctx_ != nullptr, "context");
    // Whatever a test asks for, however weak: refusing it is the client's part.
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_dh_auto(ctx_.get(), 1);  // finite-field DHE suites too, when asked for
    SSL_CTX_set_max_proto_version(ctx_.get(), options_.max_version);
    if (!options_.tls12_ciphers.empty())
        check(SSL_CTX_set_cipher_list(ctx_.get(), options_.tls12_ciphers.c_str()) == 1, "ciphers");
    if (!options_.tls13_suites.empty())
        check(SSL_CTX_set_ciphersuites(ctx_.get(), options_.tls13_suites.c_str()) == 1, "suites");
    if (!options_.groups.empty())
        check(SSL_CTX_set1_groups_list(ctx_.get(), options_.groups.c_str()) == 1, "groups");
    check(SSL_CTX_use_certificate(ctx_.get(), identity.cert.get()) == 1, "certificate");
    // Loaded after the certificate, so OpenSSL also checks that the two match. The context holds
    // its own references to both.
    check(SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get()) == 1, "key");

    listener_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still 0 here, so the system picks a free one; getsockname then reads it back for
    // port().
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0, "bind");
    check(::listen(listener_, 4) == 0, "listen");
    check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
    port_ = ntohs(addr.sin_port);
    // Started last, since serve() uses the context, options and listener. The socket is already
    // listening, so a client may connect before the thread reaches accept().
    thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
    join();
    if (listener_ >= 0) close_socket(listener_);
}

void TlsTestServer::join() {
    if (!thread_.joinable()) return;
    // Wakes an accept() that will never see a client.
#ifdef _WIN32
    // Winsock does not wake a pending accept on shutdown, only on close.
    close_socket(listener_);
    // Keeps the destructor from closing the same socket twice.
    listener_ = -1;
#else
    ::shutdown(listener_, SHUT_RDWR);
#endif
    thread_.join();
}

void TlsTestServer::serve() {
    int fd = static_cast<int>(::accept(listener_, nullptr, nullptr));
    // No client came: handshake_ok stays false and handshake_error stays empty, unlike after a
    // failed handshake.
    if (fd < 0) return;
    // Bounds every blocking call, so a confused client cannot hang the test for ever.
    set_io_limit(fd, 10);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        handshake_error = last_ssl_error();
    } else {
        handshake_ok = true;
        version = SSL_version(ssl);
        cipher = SSL_get_cipher_name(ssl);
        if (options_.mode == ServerMode::echo) {
            std::vector<char> buf(32 * 1024);
            for (;;) {
                int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) {
                    // True only for a close_notify; a bare TCP close or a timeout gives a
                    // different error.
                    saw_close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
                    if (saw_close_notify) SSL_shutdown(ssl);
                    break;
                }
                if (SSL_write(ssl, buf.data(), n) != n) break;
                echoed += static_cast<std::size_t>(n);
            }
        } else if (options_.mode == ServerMode::records_then_key_update) {
            // Writes collect in memory and leave in one send each time.
            BIO* out = BIO_new(BIO_s_mem());
            // The SSL object now owns this BIO and frees it in SSL_free. Reads still come from the
            // socket.
            SSL_set0_wbio(ssl, out);
            const auto send_collected = [&] {
                char* data = nullptr;
                const long size = BIO_get_mem_data(out, &data);
                // send() may take only part of the data, so the rest is offered again until all is
                // gone or a send fails.
                for (long at = 0; at < size;) {
                    const auto n = ::send(fd, data + at, static_cast<int>(size - at), 0);
                    if (n <= 0) break;
                    at += n;
                }
                (void)BIO_reset(out);
            };
            SSL_write(ssl, "helloworld", 10);
            SSL_write(ssl, "!", 1);
            // Only schedules the update, which exists in TLS 1.3 alone; the SSL_do_handshake call
            // writes it. The client is not asked to change its own keys.
            SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
            SSL_do_handshake(ssl);
            send_collected();
            char c;
            if (SSL_read(ssl, &c, 1) == 1) {
                SSL_write(ssl, "end", 3);
                SSL_shutdown(ssl);
                send_collected();
                while (::recv(fd, &c, 1, 0) > 0) {
                }
            }
        } else {
            SSL_write(ssl, "bye", 3);
            if (options_.mode == ServerMode::greet_then_notify) {
                SSL_shutdown(ssl);
                char c;
                // Discards raw bytes until the client closes or the 10-second limit passes.
                // Closing with unread data could reset the connection and cost the client the last
                // records.
                while (::recv(fd, &c, 1, 0) > 0) {
                }
            }
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    close_socket(fd);
}

}  // namespace quillon::testing
