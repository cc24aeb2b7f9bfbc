// The local proxy port driven byte by byte from plain sockets: replies, refusals, bad
// input, what reaches the dialer, and half-close passed through in both directions against
// a server of our own (the real proxy servers close as soon as a client half-closes).
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "proxy_test_support.h"
#include "stream/tcp.h"

namespace quillon {
namespace {

using namespace proxy_test;

std::shared_ptr<const ServerConfig> some_server() {
    return std::make_shared<const ServerConfig>(ServerConfig{.protocol = "ss", .address = "127.0.0.1", .port = 9});
}

// Records what reaches the dialer; IP literals are then connected to directly (a tunnel
// with no server in between), anything else fails.
struct RecordingDialer {
    struct Call {
        ServerConfig server;
        TargetAddress target;
    };
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

    TunnelDialer dialer() const {
        return [mutex = mutex, calls = calls](const ServerConfig& server, const TargetAddress& target) -> Task<Result<StreamPtr>> {
            {
                std::lock_guard lock(*mutex);
                calls->push_back({server, target});
            }
            if (classify_host(target.host).kind == HostKind::domain) {
                return [](std::string host) -> Task<Result<StreamPtr>> {
                    co_return Error::other("test: no name resolution for " + host);
                }(target.host);
            }
            return tcp_connect(target.host, target.port, std::chrono::milliseconds(5000));
        };
    }
    std::vector<Call> taken() const {
        std::lock_guard lock(*mutex);
        return *calls;
    }
};

// Each request on a connection of its own: the proxy answers it with `reply`, then closes.
struct RequestReply {
    const char* name;
    std::string request;
    std::string reply;
};

template <std::size_t N>
void expect_replies(ProxyUnderTest& proxy, const RequestReply (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSocket client = proxy.connect();
        ASSERT_TRUE(client.send_all(c.request));
        const auto r = client.read_to_end();
        EXPECT_EQ(r.data, c.reply);
        EXPECT_TRUE(r.eof);
    }
}

TEST(LocalProxyIdle, AnswersThenClosesWithoutUpstream) {
    ProxyUnderTest proxy;
    const RequestReply cases[] = {
        {"socks5", k_socks_greeting + socks_request_ipv4(80), k_socks_choice + k_socks_success},
        {"socks5 offering only user and password", bytes({5, 1, 2}) + socks_request_ipv4(80),
         k_socks_choice + k_socks_success},
        {"http connect", connect_head(443), k_http_established},
        {"http connect lower case", "connect example.com:443 HTTP/1.1\r\n\r\n", k_http_established},
        {"http get of this port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"},
        {"http get of an address, not connected", "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", ""},
    };
    expect_replies(proxy, cases);
}

TEST(LocalProxyIdle, SocksRepliesComeStepByStep) {
    ProxyUnderTest proxy;
    TestSocket client = proxy.connect();
    ASSERT_TRUE(client.send_all(k_socks_greeting));
    EXPECT_EQ(client.read_exactly(2).data, k_socks_choice);
    ASSERT_TRUE(client.send_all(socks_request_ipv4(80)));
    const auto r = client.read_to_end();
    EXPECT_EQ(r.data, k_socks_success);
    EXPECT_TRUE(r.eof);
}

TEST(LocalProxyBadInput, EachEndsAsDescribedAndTheProxyKeepsServing) {
    ProxyUnderTest proxy;
    std::string head_16384 = "CONNECT example.com:443 HTTP/1.1\r\nX-Pad: ";
    head_16384 += std::string(16384 - head_16384.size() - 4, 'p') + "\r\n\r\n";
    std::string head_16385 = head_16384;
    head_16385.insert(40, "p");

    struct Case {
        const char* name;
        std::string request;
        std::string reply;  // everything the client sees before the close
    };
    const Case cases[] = {
        {"atyp 0", k_socks_greeting + bytes({5, 1, 0, 0, 1, 2, 3, 4, 0, 80}), k_socks_choice},
        {"atyp 2", k_socks_greeting + bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), k_socks_choice},
        {"atyp 5", k_socks_greeting + bytes({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), k_socks_choice},
        {"udp associate", k_socks_greeting + bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 53}), k_socks_choice + k_socks_refusal},
        {"bind", k_socks_greeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 53}), k_socks_choice + k_socks_refusal},
        {"domain length 0", k_socks_greeting + bytes({5, 1, 0, 3, 0, 0, 80}), k_socks_choice + k_socks_success},
        {"domain length 255", k_socks_greeting + bytes({5, 1, 0, 3, 255}) + std::string(255, 'd') + bytes({0, 80}),
         k_socks_choice + k_socks_success},
        {"head of 16384 bytes", head_16384, k_http_established},
        {"head of 16385 bytes", head_16385, ""},
        {"head without end", std::string(40000, 'x'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSocket client = proxy.connect();
        client.send_all(c.request);  // the proxy may close before it has taken everything
        const auto r = client.read_to_end();
        EXPECT_EQ(r.data, c.reply);
        EXPECT_TRUE(r.closed());
    }

    TestSocket client = proxy.connect();
    ASSERT_TRUE(client.send_all(k_socks_greeting + socks_request_ipv4(80)));
    EXPECT_EQ(client.read_to_end().data, k_socks_choice + k_socks_success);
}

TEST(LocalProxyBadInput, ClientClosingAtEveryOffsetOfItsHandshake) {
    ProxyUnderTest proxy;
    const std::string handshakes[] = {
        k_socks_greeting + bytes({5, 1, 0, 3, 4, 'h', 'o', 's', 't', 1, 187}),
        connect_head(443),
    };
    for (const auto& handshake : handshakes) {
        for (std::size_t cut = 0; cut < handshake.size(); ++cut) {
            TestSocket client = proxy.connect();
            ASSERT_TRUE(client.valid());
            ASSERT_TRUE(client.send_all(handshake.substr(0, cut)));
            // A half-close shows the proxy the end at exactly this offset.
            client.shutdown_write();
            const auto r = client.read_to_end();
            EXPECT_TRUE(r.closed()) << cut;
            EXPECT_LE(r.data.size(), 2u) << cut;  // at most the method choice
        }
        TestSocket client = proxy.connect();
        ASSERT_TRUE(client.send_all(handshake));
        EXPECT_FALSE(client.read_to_end().data.empty());
    }
}

TEST(LocalProxyTargets, ReachTheDialerAsRequested) {
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    const auto server = some_server();
    proxy.upstream().set(server);

    struct Case {
        std::string request;
        TargetAddress target;
    };
    const Case cases[] = {
        {k_socks_greeting + bytes({5, 1, 0, 3, 12}) + "example.test" + bytes({0x1F, 0x90}), {"example.test", 8080}},
        {k_socks_greeting + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), {"::1", 1}},
        {k_socks_greeting + bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 0}), {"192.0.2.1", 0}},
        {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", {"::1", 8443}},
        {"CONNECT example.test HTTP/1.1\r\n\r\n", {"example.test", 80}},
        {"CONNECT example.test:99999 HTTP/1.1\r\n\r\n", {"example.test", 80}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        TestSocket client = proxy.connect();
        ASSERT_TRUE(client.send_all(cases[i].request));
        // Closed once the dial has failed (nothing listens on those ports, or no resolution).
        EXPECT_TRUE(client.read_to_end().closed());
        const auto calls = recorder.taken();
        ASSERT_EQ(calls.size(), i + 1);
        EXPECT_EQ(calls[i].target, cases[i].target);
        EXPECT_EQ(calls[i].server, *server);
    }
}

TEST(LocalProxyForward, APlainHttpRequestReachesItsServerWithItsBody) {
    std::promise<std::string> seen;
    TestServer far([&seen](TestSocket& s) {
        const auto got = s.read_exactly(std::string("POST /up?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                    "Content-Length: 4\r\nConnection: close\r\n\r\nbody").size());
        seen.set_value(got.data);
        s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    proxy.upstream().set(some_server());

    TestSocket client = proxy.connect();
    const std::string port = std::to_string(far.port());
    ASSERT_TRUE(client.send_all("POST http://127.0.0.1:" + port + "/up?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Proxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\nbody"));
    const auto r = client.read_to_end();
    EXPECT_EQ(r.data, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    EXPECT_TRUE(r.eof);
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(got.get(), "POST /up?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    const auto calls = recorder.taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].target, (TargetAddress{"127.0.0.1", far.port()}));
}

// Clients reuse their proxy connection for the next address, and some send the next request
// before the answer: of all the requests on one connection only the first is forwarded, to
// its own server, with exactly its head and its body (of a stated length or chunked). The
// answer tells the client to ask again on a new connection, so a server that keeps its
// connection open whatever the request says never sees another's request, and the client's
// end ends the connection.
TEST(LocalProxyForward, OnlyTheFirstRequestOfAConnectionReachesAServerItsOwn) {
    KeepAliveOrigin a("A");
    KeepAliveOrigin b("B");
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    proxy.upstream().set(some_server());

    const std::string host_a = "Host: 127.0.0.1:" + std::to_string(a.port()) + "\r\n";
    const std::string second = "GET " + b.url("/b") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port()) +
                               "\r\nProxy-Connection: keep-alive\r\n\r\n";
    struct Case {
        const char* name;
        std::string first;
        std::string forwarded;  // all that server A gets
    };
    const Case cases[] = {
        {"get", "GET " + a.url("/a") + " HTTP/1.1\r\n" + host_a + "Proxy-Connection: keep-alive\r\n\r\n",
         "GET /a HTTP/1.1\r\n" + host_a + "Connection: close\r\n\r\n"},
        {"post of a stated length", "POST " + a.url("/a") + " HTTP/1.1\r\n" + host_a + "Content-Length: 4\r\n\r\nbody",
         "POST /a HTTP/1.1\r\n" + host_a + "Content-Length: 4\r\nConnection: close\r\n\r\nbody"},
        {"chunked post with a trailer",
         "POST " + a.url("/a") + " HTTP/1.1\r\n" + host_a + "Transfer-Encoding: chunked\r\n\r\n"
         "4;x=1\r\nbody\r\n0\r\nT: v\r\n\r\n",
         "POST /a HTTP/1.1\r\n" + host_a + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "4;x=1\r\nbody\r\n0\r\nT: v\r\n\r\n"},
    };
    const std::string answer_a = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n" + a.answer("/a");
    std::size_t connections = 0;
    for (const auto& c : cases) {
        for (const bool at_once : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (at_once ? ", pipelined" : ", after the answer"));
            TestSocket client = proxy.connect();
            ASSERT_TRUE(client.send_all(at_once ? c.first + second : c.first));
            const auto r = client.read_exactly(answer_a.size());
            EXPECT_EQ(r.data, answer_a);
            if (!at_once) (void)client.send_all(second);
            client.shutdown_write();
            const auto rest = client.read_to_end();
            EXPECT_EQ(rest.data, "");
            EXPECT_TRUE(rest.eof);
            const auto received = a.received(++connections);
            ASSERT_EQ(received.size(), connections);
            EXPECT_EQ(received.back(), c.forwarded);
        }
    }
    EXPECT_TRUE(b.requests().empty());
    for (const auto& call : recorder.taken()) EXPECT_EQ(call.target, (TargetAddress{"127.0.0.1", a.port()}));
}

// A client that waits for "100 Continue" before it sends its body gets that interim answer as
// the server sent it, and the final one made to close.
TEST(LocalProxyForward, AnInterimAnswerPassesAsItIsAndTheBodyFollowsIt) {
    std::promise<std::string> seen;
    TestServer far([&seen](TestSocket& s) {
        const auto head = s.read_until([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; }, k_wait);
        s.send_all("HTTP/1.1 100 Continue\r\n\r\n");
        const auto body = s.read_exactly(4);
        s.send_all("HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok");
        seen.set_value(head.data + body.data);
        (void)s.read_to_end();
    });
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    proxy.upstream().set(some_server());

    TestSocket client = proxy.connect();
    ASSERT_TRUE(client.send_all("PUT http://127.0.0.1:" + std::to_string(far.port()) + "/x HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(client.read_exactly(interim.size()).data, interim);
    ASSERT_TRUE(client.send_all("body"));
    const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    EXPECT_EQ(client.read_exactly(final_answer.size()).data, final_answer);
    client.close();
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(k_wait), std::future_status::ready);
    EXPECT_EQ(got.get(), "PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
                         "Connection: close\r\n\r\nbody");
}

// An answer that ends before its head is whole passes as it came, and the client's
// connection ends with it.
TEST(LocalProxyForward, AnAnswerCutInItsHeadPassesAsItCameAndEndsTheConnection) {
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    proxy.upstream().set(some_server());
    for (const std::string sent : {"", "HTTP/1.1 200 OK\r\nContent-Le"}) {
        SCOPED_TRACE("the server sent \"" + sent + "\"");
        TestServer far([&sent](TestSocket& s) {
            (void)s.read_until([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; }, k_wait);
            s.send_all(sent);
        });
        TestSocket client = proxy.connect();
        ASSERT_TRUE(client.send_all("GET " + ("http://127.0.0.1:" + std::to_string(far.port())) +
                                    "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto r = client.read_to_end();
        EXPECT_EQ(r.data, sent);
        EXPECT_TRUE(r.eof);
    }
}

// A client that is gone (reset) before its answer costs only its own connection: the
// server's side is closed, and the proxy goes on serving.
TEST(LocalProxyForward, AClientGoneBeforeItsAnswerEndsOnlyItsOwnConnection) {
    std::promise<void> asked;
    std::promise<void> client_gone;
    std::promise<bool> server_side_closed;
    TestServer far([&](TestSocket& s) {
        (void)s.read_until([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; }, k_wait);
        asked.set_value();
        (void)client_gone.get_future().wait_for(k_wait);
        s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        server_side_closed.set_value(s.read_to_end().closed());
    });
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    proxy.upstream().set(some_server());

    TestSocket client = proxy.connect();
    ASSERT_TRUE(client.send_all("GET http://127.0.0.1:" + std::to_string(far.port()) +
                                "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(asked.get_future().wait_for(k_wait), std::future_status::ready);
    const linger reset{1, 0};  // closing sends a reset, so the proxy's writes to it fail
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    client.close();
    client_gone.set_value();
    auto closed = server_side_closed.get_future();
    ASSERT_EQ(closed.wait_for(k_wait), std::future_status::ready);
    EXPECT_TRUE(closed.get());

    TestSocket next = proxy.connect();
    ASSERT_TRUE(next.send_all(k_socks_greeting));
    EXPECT_EQ(next.read_exactly(k_socks_choice.size()).data, k_socks_choice);
}

// Out of descriptors, accepting fails while connections wait in the backlog: the proxy
// serves them once descriptors are free again.
TEST(LocalProxyAccept, ServiceResumesAfterRunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens descriptors of its own for its checks and misreports
    // when there are none left.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    ProxyUnderTest proxy;
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The client's socket is made first, so that it needs no descriptor once there are none.
    TestSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(client.fd())) >= 0;) fillers.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(proxy.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const bool sent = connected && client.send_all(k_socks_greeting);
    // Long enough for several failed accepts and the pauses after them.
    std::this_thread::sleep_for(300ms);
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    ASSERT_TRUE(sent);
    EXPECT_EQ(client.read_exactly(k_socks_choice.size()).data, k_socks_choice);
}

// A client of `proxy` whose SOCKS5 CONNECT to 127.0.0.1:`port` has been answered.
TestSocket socks_client(ProxyUnderTest& proxy, std::uint16_t port) {
    TestSocket client = proxy.connect();
    EXPECT_TRUE(client.send_all(k_socks_greeting + socks_request_ipv4(port)));
    EXPECT_EQ(client.read_exactly(12).data, k_socks_choice + k_socks_success);
    return client;
}

TEST(LocalProxyHalfClose, ClientEndIsPassedToTheFarSide) {
    // Reads everything, then answers and closes: it answers only if it saw the end.
    TestServer far([](TestSocket& s) {
        const auto got = s.read_to_end();
        if (got.eof) s.send_all("got:" + got.data);
    });
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    proxy.upstream().set(some_server());

    TestSocket client = proxy.connect();
    ASSERT_TRUE(client.send_all(connect_head(far.port()) + "early "));
    ASSERT_EQ(client.read_exactly(k_http_established.size()).data, k_http_established);
    ASSERT_TRUE(client.send_all("and late"));
    client.shutdown_write();
    const auto r = client.read_to_end();
    EXPECT_EQ(r.data, "got:early and late");
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(proxy.traffic().up, 14u);
    EXPECT_EQ(proxy.traffic().down, 18u);
}

TEST(LocalProxyHalfClose, FarEndIsPassedToTheClientWhichMayStillSend) {
    std::mutex mutex;
    std::optional<TestSocket::ReadResult> far_got;
    TestServer far([&](TestSocket& s) {
        s.send_all("hello");
        s.shutdown_write();
        auto got = s.read_to_end();
        std::lock_guard lock(mutex);
        far_got = std::move(got);
    });
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    proxy.upstream().set(some_server());

    TestSocket client = socks_client(proxy, far.port());
    const auto r = client.read_to_end();
    EXPECT_EQ(r.data, "hello");
    EXPECT_TRUE(r.eof);

    ASSERT_TRUE(client.send_all("still here"));
    client.close();
    const auto until = Clock::now() + k_wait;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (far_got || Clock::now() > until) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex);
    ASSERT_TRUE(far_got.has_value());
    EXPECT_EQ(far_got->data, "still here");
    EXPECT_TRUE(far_got->eof);
}

// The far side answers at length and closes while the client, reading slowly, keeps sending
// (acknowledgements of its own protocol, say). The close resets the tunnel since the client's
// bytes lie unread there, so relaying them fails; the end of the answer must still reach the
// client in full, followed by an orderly end.
TEST(LocalProxyHalfClose, FarClosingWhileTheClientStillSendsLosesNoneOfTheAnswer) {
    constexpr std::size_t k_answer = 16u << 20;
    TestServer far([&](TestSocket& s) {
        s.send_all(std::string(k_answer, 'x'));
        // Once the proxy's side has everything, so that only the proxy can lose any of it.
        for (int outq = 1; outq > 0;) {
            if (::ioctl(s.fd(), SIOCOUTQ, &outq) != 0) break;
            std::this_thread::sleep_for(5ms);
        }
        s.close();
    });
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    proxy.upstream().set(some_server());

    TestSocket client = socks_client(proxy, far.port());
    std::size_t got = 0;
    TestSocket::ReadResult piece;
    do {
        piece = client.read_until([](const std::string& d) { return !d.empty(); }, k_wait);
        got += piece.data.size();
        (void)::send(client.fd(), "a", 1, MSG_NOSIGNAL);  // fails once the proxy has closed
        std::this_thread::sleep_for(1ms);
    } while (!piece.closed() && !piece.timed_out);
    EXPECT_EQ(got, k_answer);
    EXPECT_TRUE(piece.eof);
    EXPECT_FALSE(piece.reset);
}

// The same drain has a limit: a client that goes on sending after the far side has gone, and
// never closes, does not hold its connection for ever.
TEST(LocalProxyHalfClose, AClientThatNeverEndsIsDrainedOnlyForAWhile) {
    TestServer far([](TestSocket& s) {
        s.send_all("hello");
        s.close();
    });
    RecordingDialer recorder;
    LocalProxyContext options;
    options.drain_limit = 300ms;
    ProxyUnderTest proxy(recorder.dialer(), options);
    proxy.upstream().set(some_server());

    TestSocket client = socks_client(proxy, far.port());
    const auto r = client.read_to_end();
    EXPECT_EQ(r.data, "hello");
    EXPECT_TRUE(r.eof);
    bool closed = false;
    for (const auto until = Clock::now() + k_wait; !closed && Clock::now() < until;) {
        closed = ::send(client.fd(), "a", 1, MSG_NOSIGNAL) < 0;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(closed);
}

// Both sides send 8 MiB at once and start reading only a while later, so the relay finds no
// room on either side and has to wait for it: everything still arrives whole and in order.
TEST(LocalProxyRelay, SidesThatTakeTheirBytesLateGetThemWholeAndInOrder) {
    std::string sent(8 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
    std::promise<TestSocket::ReadResult> far_result;
    TestServer far([&](TestSocket& s) { far_result.set_value(send_then_read_late(s, sent, true)); });
    RecordingDialer recorder;
    ProxyUnderTest proxy(recorder.dialer());
    proxy.upstream().set(some_server());

    TestSocket client = socks_client(proxy, far.port());
    const auto client_got = send_then_read_late(client, sent, true);
    auto far_done = far_result.get_future();
    ASSERT_EQ(far_done.wait_for(k_wait), std::future_status::ready);
    const auto far_got = far_done.get();
    EXPECT_TRUE(client_got.eof);
    EXPECT_TRUE(client_got.data == sent) << client_got.data.size() << " bytes";
    EXPECT_TRUE(far_got.eof);
    EXPECT_TRUE(far_got.data == sent) << far_got.data.size() << " bytes";
}

// The limits hold on both runtimes: there the race of a limit runs on a strand of its own, here
// on the connection's loop itself.
class LocalProxyLimits : public ::testing::TestWithParam<ProxyRuntime> {};
INSTANTIATE_TEST_SUITE_P(Runtimes, LocalProxyLimits,
                         ::testing::Values(ProxyRuntime::shared_context, ProxyRuntime::engine_loops));

// A client that does not finish its request within the head limit is closed, however it
// spreads its bytes: nothing at all, half a request, or a byte now and then of a head that
// never ends.
TEST_P(LocalProxyLimits, AHeadNotFinishedInTimeEndsTheConnection) {
    SCOPED_TRACE(runtime_name(GetParam()));
    LocalProxyContext options;
    options.head_limit = 300ms;
    ProxyUnderTest proxy({}, options, std::nullopt, GetParam());
    struct Case {
        const char* name;
        std::string request;
        bool dribbles;      // then sends a byte every little while
        std::string reply;  // everything the client sees before the close
    };
    const Case cases[] = {
        {"silent", "", false, ""},
        {"socks5 greeting only", k_socks_greeting, false, k_socks_choice},
        {"half a socks5 request", k_socks_greeting + bytes({5, 1, 0, 3, 10, 'h'}), false, k_socks_choice},
        {"http head without its end", "CONNECT example.test:443 HTTP/1.1\r\n", false, ""},
        {"http head a byte at a time", "GET http://example.test/ HTTP/1.1\r\nX-Slow: ", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSocket client = proxy.connect();
        ASSERT_TRUE(client.send_all(c.request));
        TestSocket::ReadResult r;
        for (const auto until = Clock::now() + k_wait; !r.closed() && Clock::now() < until;) {
            auto piece = client.read_until([](const std::string&) { return false; }, c.dribbles ? 20ms : k_wait);
            r.data += piece.data;
            r.eof = piece.eof;
            r.reset = piece.reset;
            if (c.dribbles && !piece.closed()) (void)::send(client.fd(), "a", 1, MSG_NOSIGNAL);
        }
        EXPECT_EQ(r.data, c.reply);
        EXPECT_TRUE(r.closed());
    }
}

// A proxy server that takes the connection and then never answers (here: never answers the
// TLS hello of a Trojan dial) does not hold the client: once the dial limit has passed, the
// client sees what a failed dial shows, the success reply and then the end (a plain http://
// request, which has no reply before its answer, sees the end only).
TEST_P(LocalProxyLimits, AServerThatNeverAnswersEndsTheConnectionAfterTheDialLimit) {
    SCOPED_TRACE(runtime_name(GetParam()));
    // Holds every connection, without a word, until its peer goes (or well after the client
    // has stopped waiting).
    TestServer silent([](TestSocket& s) { (void)s.read_to_end(3 * k_wait); });
    LocalProxyContext options;
    options.dial_limit = 300ms;
    ProxyUnderTest proxy({}, options, std::nullopt, GetParam());  // the real dialer
    proxy.upstream().set(std::make_shared<const ServerConfig>(ServerConfig{
        .protocol = "trojan", .address = "127.0.0.1", .credential = "pw", .security = "tls", .sni = "example.test",
        .port = silent.port()}));
    const RequestReply cases[] = {
        {"socks5", k_socks_greeting + socks_request_ipv4(80), k_socks_choice + k_socks_success},
        {"http connect", connect_head(443), k_http_established},
        {"plain http", "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n", ""},
    };
    expect_replies(proxy, cases);
    EXPECT_EQ(silent.accepted(), 3);
}

}  // namespace
}  // namespace quillon
