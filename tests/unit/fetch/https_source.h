#pragma once
// A subscription source for tests: a real OpenSSL server on 127.0.0.1 that answers every
// connection with the same scripted response, each on its own thread with blocking sockets.

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tls/tls_test_peer.h"
#include "tls/trust_store.h"

namespace quillon::testing {

// A test CA handed to the fetcher, a server certificate it issued for 127.0.0.1, and one
// for the same address that chains to nothing the fetcher trusts.
struct SourcePki {
    KeyAndCert ca = make_cert({.common_name = "quillon source ca", .is_ca = true});
    TrustStore trust = TrustStore::from_pem(ca.cert_pem()).value();
    KeyAndCert server = make_cert({.ip_addresses = {"127.0.0.1"}}, &ca);
    KeyAndCert untrusted = make_cert({.ip_addresses = {"127.0.0.1"}});
};
const SourcePki& source_pki();

struct SourceScript {
    std::string response{};               // sent once the request head has arrived
    std::chrono::milliseconds delay{0};   // before the response
    bool stall = false;                   // never answer; wait for the client to leave
    bool close_notify = true;             // false: the connection just closes after the response
};

// "HTTP/1.1 {status}" with a Content-Length head, then `body`.
std::string http_response(std::string_view body, std::string_view status = "200 OK");

class HttpsSource {
public:
    explicit HttpsSource(SourceScript script, const KeyAndCert& identity = source_pki().server);
    ~HttpsSource();
    HttpsSource(const HttpsSource&) = delete;
    HttpsSource& operator=(const HttpsSource&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/list.txt") const;
    // The request heads received so far, "\r\n\r\n" included.
    std::vector<std::string> requests() const;
    // For a stalling source: whether a client it kept waiting closed its connection within
    // `limit` (rather than the server giving up first).
    bool wait_client_gone(std::chrono::milliseconds limit);

private:
    void accept_loop();
    void serve(int fd);
    // Sleeps up to `d`; false when the server is stopping.
    bool pause(std::chrono::milliseconds d);

    SourceScript script_;
    std::shared_ptr<SSL_CTX> ctx_;
    int listener_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool client_gone_ = false;
    std::vector<std::string> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace quillon::testing
