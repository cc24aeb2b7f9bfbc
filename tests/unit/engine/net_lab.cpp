/*
 * Gives connection tests a private network and scripted plain or TLS servers to talk to. The gtest
 * environment runs isolate() before the tests and keeps its result in one function-local static,
 * where an empty string means success. ScriptedServer owns the listening socket, an accept thread
 * and one worker thread per connection; the two responders hand it a handler that reads a request
 * head, records it under a mutex and sends the reply. Destroying a server shuts its sockets down
 * first, so that handlers blocked on them return, and then joins the threads.
 */
#include "net_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/endpoints.h"

namespace quillon::testing {

namespace {

// Starts non-empty, so a program that never registers the environment sees the network as
// unavailable, not as mapped.
std::string& isolation_failure() {
    static std::string reason = "the isolated network was not set up";
    return reason;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes `text` to a fresh file and mounts it over `target`; the file is unlinked at once
// (the mount keeps it alive for this namespace).
std::string bind_text_over(const char* target, const std::string& text) {
    char path[] = "/tmp/quillon-etc-XXXXXX";
    // mkstemp fills in the X's in place, so `path` must be a writable array. It creates the file
    // with mode 0600; the fchmod below lets users other than root read it.
    const int fd = ::mkstemp(path);
    if (fd < 0) return errno_text("mkstemp");
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    std::string failure;
    if (!written) {
        failure = "cannot write the file for " + std::string(target);
    } else {
        // A file bound there before (by tools/in-private-net.sh, say) is let go first: one
        // whose source is gone cannot be bound over.
        (void)::umount2(target, MNT_DETACH);
        if (::mount(path, target, nullptr, MS_BIND, nullptr) != 0) failure = errno_text("bind mount");
    }
    ::unlink(path);
    return failure;
}

std::string isolate() {
    if (::geteuid() != 0) return "needs root (a private network and mount namespace, ports below 1024)";
    // Both namespaces change only for this process and what it starts from now on; the
    // mount namespace can only be left while the process has a single thread.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return errno_text("unshare");

    // Opened after unshare because a socket belongs to the namespace it was created in. It serves
    // only as a handle for the ioctls on `lo`, which is down in a new network namespace.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return errno_text("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that IFF_UP is added to those already set; if the read fails,
    // the `&&` below skips the write.
    bool up = ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    ::close(sock);
    if (!up) return errno_text("bringing loopback up");

    // Must come before the first bind mount: where the inherited mounts are shared, a file bound
    // over /etc/hosts would otherwise show up outside this namespace too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("make / private");
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    hosts += std::string(k_probe_ip) + " " + std::string(k_probe_host) + "\n";
    hosts += std::string(k_exit_info_ip) + " " + std::string(k_exit_info_host) + "\n";
    if (std::string failure = bind_text_over("/etc/hosts", hosts); !failure.empty()) return failure;
    // Other names go to a name server on 127.0.0.1, where nothing answers unless a test
    // puts something there: such lookups fail at once. One that a test's silent server
    // keeps waiting gives up after the timeout.
    return bind_text_over("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:6 attempts:1\n");
}

// `ip` is dotted IPv4 text; no name is resolved. With port 0 the kernel picks one, and getsockname
// reports it through `bound`. The caller owns the returned descriptor.
int listen_on(const std::string& ip, std::uint16_t port, std::uint16_t& bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(errno_text("socket"));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        // The text is built before close(), which may change errno.
        const std::string failure = errno_text(("listen on " + ip + ":" + std::to_string(port)).c_str());
        ::close(fd);
        throw std::runtime_error(failure);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// A failure is stored, not asserted, so tests can ask hosts_mapped() and skip with why_not().
void IsolatedNetwork::SetUp() { isolation_failure() = isolate(); }

bool IsolatedNetwork::hosts_mapped() { return isolation_failure().empty(); }

const std::string& IsolatedNetwork::why_not() { return isolation_failure(); }

void Latch::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Latch::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool Latch::wait(std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so an open() that came earlier is not missed, and
    // a spurious wakeup does not end the wait.
    return cv_.wait_for(lock, limit, [this] { return open_; });
}

std::string read_request_head(int fd) {
    std::string head;
    char buf[1024];
    // Searches all bytes so far, so a blank line split between two reads is still found. Bytes
    // that arrive with it stay in the result.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A partial
        // send continues with the remaining text.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void wait_for_close(int fd) {
    char buf[1024];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

ScriptedServer::ScriptedServer(const std::string& ip, std::uint16_t port, Handler handler)
    : handler_(std::move(handler)) {
    listener_ = listen_on(ip, port, port_);
    // Started last, once the port is listening: clients can connect as soon as the constructor
    // returns, and if listen_on throws there is no thread to join.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // shutdown, not close: it wakes a blocked handler while the descriptor stays with its
        // worker, which closes it. A handler waiting on something else delays the join below until
        // it returns.
        for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    // With the acceptor joined nothing appends to workers_, so it is walked without the lock.
    // Holding the lock here would deadlock with workers that need it to finish.
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
}

void ScriptedServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Neither error concerns the listener itself; other errors, such as the one after the
            // destructor's shutdown, end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // A connection accepted just as the destructor took the lock missed its shutdown pass, so
        // it gets no worker.
        if (stopping_) {
            ::close(fd);
            return;
        }
        live_.push_back(fd);
        workers_.emplace_back([this, fd] {
            handler_(fd);
            std::lock_guard inner(mutex_);
            // Removed before the close and under the lock: a closed number can be reused, and the
            // destructor would then shut down an unrelated descriptor.
            std::erase(live_, fd);
            ::close(fd);
        });
    }
}

HttpResponder::HttpResponder(const std::string& ip, std::uint16_t port, std::string reply, bool hold)
    : state_(std::make_shared<State>()),
      server_(ip, port, [state = state_, reply = std::move(reply), hold](int fd) {
          std::string head = read_request_head(fd);
          {
              std::lock_guard lock(state->mutex);
              // Recorded before the reply goes out, so a client that has its answer finds the
              // request in requests().
              state->requests.push_back(std::move(head));
          }
          send_text(fd, reply);
          if (hold) wait_for_close(fd);
      }) {}

std::vector<std::string> HttpResponder::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

TestPki make_test_pki(const std::string& dns_name) {
    TestPki pki;
    pki.ca = make_cert(CertSpec{.common_name = "Quillon Engine Test CA", .is_ca = true});
    pki.server = make_cert(CertSpec{.common_name = dns_name, .dns_names = {dns_name}}, &pki.ca);
    return pki;
}

TlsResponder::TlsResponder(const std::string& ip, std::uint16_t port, const KeyAndCert& identity, TlsScript script)
    : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), script_(std::move(script)) {
    // OpenSSL writes to the socket with plain write(): a client that has gone (TLS 1.3
    // tickets, close_notify) must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    // The certificate goes in first, so that loading a key that does not match it fails here and
    // not in a handshake.
    if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get()) != 1) {
        throw std::runtime_error("tls responder: bad identity");
    }
    // Created last because its threads call serve(), which uses the other members.
    server_ = std::make_unique<ScriptedServer>(ip, port, [this](int fd) { serve(fd); });
}

TlsResponder::~TlsResponder() { server_.reset(); }

std::vector<std::string> TlsResponder::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// An early return frees the SSL object but not `fd`, which the ScriptedServer worker closes. A
// failed handshake or an incomplete head leaves no entry in requests_.
void TlsResponder::serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
    }
    // Opened after the head is stored, so a test woken by it already sees the request.
    if (script_.request_seen) script_.request_seen->open();
    // If the latch stays closed for the default 60 seconds, the connection ends without a reply.
    if (script_.release_reply && !script_.release_reply->wait()) return;
    std::string_view reply = script_.reply;
    while (!reply.empty()) {
        const int n = SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
        if (n <= 0) return;
        reply.remove_prefix(static_cast<std::size_t>(n));
    }
    if (script_.hold) {
        while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
        }
        return;
    }
    // Sends close_notify, so the client can tell a finished reply from a cut-off one.
    SSL_shutdown(ssl.get());
}

std::vector<std::string> log_messages(const std::string& log_file) {
    std::ifstream in(log_file, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find("] ");
        // Only the first "] " counts: "[   12ms] a] b" gives "a] b". A line without it is kept
        // whole.
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
}

}  // namespace quillon::testing
