#pragma once
// Test peers for the TLS client: certificates made at test time with the OpenSSL API, and a
// real OpenSSL server on 127.0.0.1 running on its own thread with blocking sockets.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillon::testing {

struct KeyAndCert {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;

    std::string cert_pem() const;
};

struct CertSpec {
    std::string common_name = "quillon test";
    std::vector<std::string> dns_names = {};
    std::vector<std::string> ip_addresses = {};
    bool expired = false;
    bool is_ca = false;
    int rsa_bits = 0;  // an RSA key of this size; 0: P-256
};

// Signed by `issuer`, or self-signed when it is null. SHA-256 signatures.
KeyAndCert make_cert(const CertSpec& spec, const KeyAndCert* issuer = nullptr);

// What the server does once the handshake has succeeded.
enum class ServerMode {
    echo,              // echo until the client's close_notify, answer it, close
    greet_then_notify, // send "bye" and close_notify, then wait for the client to close
    greet_then_drop,   // send "bye" and close the socket without close_notify
    // in one send: "helloworld" and "!" as two records, then a key update; after a byte from
    // the client, "end" and close_notify in one send; then wait for the client to close
    records_then_key_update,
};

struct ServerOptions {
    ServerMode mode = ServerMode::echo;
    int max_version = TLS1_3_VERSION;
    std::string tls12_ciphers{};  // OpenSSL's defaults when empty
    std::string tls13_suites{};
    std::string groups{};
};

// Serves one connection. The results are final once the server is destroyed or join()ed.
class TlsTestServer {
public:
    TlsTestServer(const KeyAndCert& identity, ServerOptions options = {});
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    void join();

    // Filled in by the server thread.
    bool handshake_ok = false;
    int version = 0;
    std::string cipher;  // the suite agreed on, by OpenSSL's name for it
    std::string handshake_error;
    bool saw_close_notify = false;
    std::size_t echoed = 0;

private:
    void serve();

    std::shared_ptr<SSL_CTX> ctx_;
    ServerOptions options_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace quillon::testing
