#include "engine/refresh.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "fetch/fetch.h"
#include "fetch/https_source.h"
#include "stream/run_task.h"
#include "temp_data_dir.h"
#include "uri/share_link.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::http_response;
using testing::HttpsSource;
using testing::run_task;
using testing::source_pki;

// Servers at 127.0.0.1:1, where nothing listens: the latency pass that ends a refresh
// finds every one refused at once.
std::string vless(const std::string& name, const std::string& query = "type=tcp") {
    return "vless://0b4e8a4e-2d1c-4c55-9d8a-3f3b2b1c0a01@127.0.0.1:1?" + query + "#" + name;
}

std::string lines(const std::vector<std::string>& links) {
    std::string out;
    for (const auto& link : links) out += link + "\r\n";
    return out;
}

std::string ok_line(int group, const std::string& body, const std::string& url) {
    return "fetch: group " + std::to_string(group) + " ok \u2014 " + std::to_string(body.size()) + " bytes from " + url;
}

// What the log shows of a local source given as the user's own: "https://127.0.0.1:{port}/…".
std::string shown(const std::string& url) { return url.substr(0, url.find('/', std::strlen("https://"))) + "/\u2026"; }

class Refresh : public ::testing::Test {
protected:
    void SetUp() override {
        shared->set_notifier([this] { ++notified; });
    }

    void refresh(std::vector<std::string> urls, std::optional<std::string> custom = std::nullopt) {
        asio::io_context io;
        run_task(io, refresh_catalogue(RefreshRequest{std::move(urls), std::move(custom)}, shared, source_pki().trust),
                 2);
    }

    // Serves `body` as the only source and refreshes from it.
    void refresh_from(const std::string& body) {
        HttpsSource source({.response = http_response(body)});
        refresh({source.url()});
    }

    void install(const std::vector<std::string>& links) { shared->replace_catalogue(parse_server_list(lines(links))); }

    // The refresh's log lines, without their time stamps.
    std::vector<std::string> fetch_log() const {
        std::ifstream in(data.file("log.txt"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find("] ");
            if (at != std::string::npos && line.compare(at + 2, 6, "fetch:") == 0) out.push_back(line.substr(at + 2));
        }
        return out;
    }

    void clear_log() const { std::filesystem::remove(data.file("log.txt")); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : *shared->catalogue().servers) out.push_back(s.name);
        return out;
    }

    testing::TempDataDir data;
    std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>();
    std::atomic<int> notified{0};
};

TEST(SupportedServer, KeepsOnlyWhatTheTunnelCarries) {
    struct Case {
        ServerConfig server;
        bool supported;
    };
    const std::vector<Case> cases = {
        {{.protocol = "vless"}, true},
        {{.protocol = "vless", .security = "tls", .transport = "ws"}, true},
        {{.protocol = "vless", .flow = "xtls-rprx-vision"}, false},
        {{.protocol = "vless", .security = "reality"}, false},
        {{.protocol = "vless", .transport = "grpc"}, false},
        {{.protocol = "vless", .security = "TLS"}, false},
        {{.protocol = "trojan", .security = "tls"}, true},
        {{.protocol = "trojan", .security = "tls", .transport = "ws"}, true},
        {{.protocol = "trojan", .security = "none"}, false},
        {{.protocol = "trojan", .security = "tls", .transport = "kcp"}, false},
        {{.protocol = "ss", .method = "aes-128-gcm"}, true},
        {{.protocol = "ss", .method = "aes-256-gcm"}, true},
        {{.protocol = "ss", .method = "chacha20-ietf-poly1305"}, true},
        {{.protocol = "ss", .method = "xchacha20-ietf-poly1305"}, false},
        {{.protocol = "ss", .method = "AES-256-GCM"}, false},
        {{.protocol = "ss", .transport = "ws", .method = "aes-256-gcm", .plugin = "v2ray-plugin"}, true},
        {{.protocol = "ss", .security = "tls", .transport = "ws", .method = "chacha20-ietf-poly1305",
          .plugin = "v2ray-plugin", .plugin_mux = true},
         true},
        {{.protocol = "ss", .transport = "quic", .method = "aes-256-gcm", .plugin = "v2ray-plugin"}, false},
        {{.protocol = "ss", .method = "aes-256-gcm", .plugin = "obfs-local"}, false},
        {{.protocol = "ss", .transport = "ws", .method = "rc4-md5", .plugin = "v2ray-plugin"}, false},
        {{.protocol = "vmess"}, true},
        {{.protocol = "vmess", .security = "tls", .transport = "ws", .method = "chacha20-poly1305"}, true},
        {{.protocol = "vmess", .method = "none"}, true},
        {{.protocol = "vmess", .method = "zero"}, false},
        {{.protocol = "vmess", .security = "reality"}, false},
        {{.protocol = "vmess", .transport = "http"}, false},  // TCP with an HTTP disguise
        {{.protocol = "vmess", .alter_id = 64}, false},
        {{.protocol = ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_supported_server(c.server), c.supported)
            << c.server.protocol << " " << c.server.security << " " << c.server.transport << " " << c.server.method;
    }
}

TEST_F(Refresh, InstallsTheDownloadAndMeasuresIt) {
    const std::string body = lines({vless("a"), vless("b")});
    HttpsSource source({.response = http_response(body)});
    const std::uint64_t revision = shared->catalogue_revision();
    refresh({source.url()});
    EXPECT_EQ(fetch_log(), std::vector<std::string>{ok_line(0, body, source.url())});
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(shared->catalogue_revision(), revision + 1);
    EXPECT_EQ(*shared->catalogue().latency, std::vector<std::uint32_t>(2, k_unmeasured));
    // The latency pass ran over the new list to its end.
    EXPECT_EQ(shared->latency_progress().total, 2u);
    EXPECT_TRUE(shared->latency_progress().done);
    EXPECT_GE(notified, 2);
}

TEST_F(Refresh, FirstMirrorWinsEvenWhenItAnswersLast) {
    const std::string first_body = lines({vless("first")});
    HttpsSource slow({.response = http_response(first_body), .delay = 300ms});
    HttpsSource fast({.response = http_response(lines({vless("second")}))});
    refresh({slow.url(), fast.url()});
    EXPECT_EQ(fetch_log(), std::vector<std::string>{ok_line(0, first_body, slow.url())});
    EXPECT_EQ(names(), std::vector<std::string>{"first"});
    EXPECT_EQ(fast.requests().size(), 1u) << "every mirror is downloaded";
}

// The user's own subscription address usually carries the key to the account: the log
// keeps its scheme and host only.
TEST(SourceForLog, KeepsSchemeAndHostOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.com/sub/abc123", "https://example.com/\u2026"},
        {"https://example.com:8443/api/v1/client/subscribe?token=secret", "https://example.com:8443/\u2026"},
        {"https://user:pass@example.com/list", "https://example.com/\u2026"},
        {"https://example.com?token=secret", "https://example.com/\u2026"},
        {"https://example.com/", "https://example.com/"},
        {"https://[::1]:443/s", "https://[::1]:443/\u2026"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(source_for_log(url), want) << url;
}

TEST_F(Refresh, CustomSourceComesFirstUnlessOnlyWhiteSpace) {
    const std::string custom_body = lines({vless("custom")});
    const std::string listed_body = lines({vless("listed")});
    HttpsSource custom({.response = http_response(custom_body)});
    HttpsSource listed({.response = http_response(listed_body)});
    struct Case {
        std::optional<std::string> custom;
        std::vector<std::string> log;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {ok_line(0, listed_body, listed.url())}, {"listed"}},
        {" \t\r\n\u00a0", {ok_line(0, listed_body, listed.url())}, {"listed"}},
        {"  " + custom.url() + "\n",
         {ok_line(0, custom_body, shown(custom.url())), ok_line(1, listed_body, listed.url())},
         {"custom", "listed"}},
    };
    for (const auto& c : cases) {
        clear_log();
        refresh({listed.url()}, c.custom);
        EXPECT_EQ(fetch_log(), c.log) << c.custom.value_or("(none)");
        EXPECT_EQ(names(), c.names) << c.custom.value_or("(none)");
    }
}

TEST_F(Refresh, ErrorPageWithALinkCountsAsTheGroupText) {
    install({vless("current")});
    const std::string page = "<html><a href=\"https://example.invalid/\">moved</a></html>";
    HttpsSource not_found({.response = http_response(page, "404 Not Found")});
    HttpsSource mirror({.response = http_response(lines({vless("mirror")}))});
    refresh({not_found.url(), mirror.url()});
    EXPECT_EQ(fetch_log(), (std::vector<std::string>{
                               ok_line(0, page, not_found.url()),
                               "fetch: 0 usable configs from all sources \u2014 keeping the current 1 servers"}));
    EXPECT_EQ(names(), std::vector<std::string>{"current"});
}

TEST_F(Refresh, Base64BodiesCountWhenTheyHoldLinks) {
    const std::string encoded_links = encode_base64(lines({vless("b64-a"), vless("b64-b")}), false, true) + "\r\n";
    const std::string encoded_prose = encode_base64("no servers here, just words", false, true);
    const std::string plain_body = lines({vless("plain")});
    HttpsSource encoded({.response = http_response(encoded_links)});
    HttpsSource prose({.response = http_response(encoded_prose)});
    HttpsSource plain({.response = http_response(plain_body)});
    // The encoded list as the custom group next to a plain group: the joined text parses whole.
    refresh({prose.url(), plain.url()}, encoded.url());
    EXPECT_EQ(fetch_log(), (std::vector<std::string>{ok_line(0, encoded_links, shown(encoded.url())),
                                                     ok_line(1, plain_body, plain.url())}));
    EXPECT_EQ(names(), (std::vector<std::string>{"b64-a", "b64-b", "plain"}));
}

// Lists saved by Windows editors start with a byte-order mark; it is not part of any link.
TEST_F(Refresh, AByteOrderMarkAtTheStartOfABodyIsLeftOut) {
    const std::string bom = "\xEF\xBB\xBF";
    HttpsSource encoded({.response = http_response(bom + encode_base64(lines({vless("b64")}), false, true))});
    HttpsSource plain({.response = http_response(bom + lines({vless("plain-a"), vless("plain-b")}))});
    refresh({plain.url()}, encoded.url());
    EXPECT_EQ(names(), (std::vector<std::string>{"b64", "plain-a", "plain-b"}));
}

TEST_F(Refresh, CapsAtTheFirst400) {
    std::vector<std::string> links;
    std::vector<std::string> expected;
    for (int i = 0; i < 450; ++i) {
        links.push_back(vless("s" + std::to_string(i)));
        if (i < 400) expected.push_back("s" + std::to_string(i));
    }
    refresh_from(lines(links));
    EXPECT_EQ(names(), expected);
}

TEST_F(Refresh, KeepsTheFirstOfLinksDifferingOnlyInQuery) {
    refresh_from(lines({vless("same", "type=tcp&sni=first.invalid"), vless("other"),
                        vless("same", "type=ws&path=%2Fws&sni=second.invalid")}));
    EXPECT_EQ(names(), (std::vector<std::string>{"same", "other"}));
    EXPECT_EQ(shared->catalogue()[0].sni, "first.invalid");
}

TEST_F(Refresh, CountsUnsupportedTransportsInTheDroppedLine) {
    const std::string body =
        lines({vless("vision", "security=tls&flow=xtls-rprx-vision"),
               "trojan://secret@127.0.0.1:1?security=none#plain-trojan", vless("grpc", "type=grpc&serviceName=x"),
               vless("kept")});
    HttpsSource source({.response = http_response(body)});
    refresh({source.url()});
    EXPECT_EQ(fetch_log(),
              (std::vector<std::string>{ok_line(0, body, source.url()),
                                        "fetch: dropped 3 configs with unsupported transports (reality/grpc/kcp/...)"}));
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});
}

TEST_F(Refresh, UntrustedCertificateDoesNotCount) {
    HttpsSource untrusted({.response = http_response(lines({vless("untrusted")}))}, source_pki().untrusted);
    const std::string body = lines({vless("trusted")});
    HttpsSource trusted({.response = http_response(body)});
    refresh({untrusted.url(), trusted.url()});
    EXPECT_EQ(fetch_log(), std::vector<std::string>{ok_line(0, body, trusted.url())});
    EXPECT_EQ(names(), std::vector<std::string>{"trusted"});
}

// Whoever sits on the path can end a download early, leaving the first few servers of a list
// or none: such a source does not count, the log says so, and the next mirror serves.
TEST_F(Refresh, ADownloadCutShortDoesNotCount) {
    const std::string custom_chunk = lines({vless("custom")});
    std::ostringstream chunk_size;
    chunk_size << std::hex << custom_chunk.size();
    HttpsSource custom({.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_size.str() +
                                    "\r\n" + custom_chunk + "\r\n"});
    HttpsSource cut({.response = "HTTP/1.1 200 OK\r\n\r\n" + lines({vless("a")}), .close_notify = false});
    const std::string full = lines({vless("a"), vless("b"), vless("c")});
    HttpsSource whole({.response = http_response(full)});
    refresh({cut.url(), whole.url()}, custom.url());
    EXPECT_EQ(fetch_log(), (std::vector<std::string>{
                               "fetch: group 0 not counted \u2014 truncated download (no last chunk) from " +
                                   shown(custom.url()),
                               "fetch: group 1 not counted \u2014 truncated download (no close_notify) from " + cut.url(),
                               ok_line(1, full, whole.url())}));
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Refresh, NothingUsableKeepsTheCurrentList) {
    HttpsSource no_head({.response = "HTTP/1.1 200 OK\r\n"});
    HttpsSource untrusted({.response = http_response(lines({vless("untrusted")}))}, source_pki().untrusted);
    HttpsSource empty({.response = http_response("")});
    const std::vector<std::string> failing = {
        "http://127.0.0.1:" + std::to_string(empty.port()) + "/list.txt", "https://127.0.0.1:1/list.txt",
        no_head.url(), untrusted.url(), empty.url()};

    install({vless("x"), vless("y")});
    const std::uint64_t revision = shared->catalogue_revision();
    refresh(failing);
    EXPECT_EQ(fetch_log(), std::vector<std::string>{
                               "fetch: 0 usable configs from all sources \u2014 keeping the current 2 servers"});
    EXPECT_EQ(names(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(shared->catalogue_revision(), revision);
    EXPECT_EQ(notified, 2) << "one at the start, one when keeping the list";

    // An empty list is replaced by the empty result: the page still hears of the refresh.
    clear_log();
    install({});
    refresh(failing);
    EXPECT_TRUE(fetch_log().empty());
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(shared->catalogue_revision(), revision + 2);
}

TEST_F(Refresh, UsersOwnSourceSaysWhyItDidNotCount) {
    HttpsSource untrusted({.response = http_response(lines({vless("untrusted")}))}, source_pki().untrusted);
    HttpsSource not_found({.response = http_response("<html>not here</html>", "404 Not Found")});
    const std::string refused = "https://127.0.0.1:1/sub?token=secret";
    const struct {
        std::string url;
        std::string line;
    } cases[] = {
        {untrusted.url(), "fetch: custom source " + shown(untrusted.url()) + " failed: "},
        {not_found.url(), "fetch: custom source " + shown(not_found.url()) + " holds no share links (21 bytes)"},
        {refused, "fetch: custom source https://127.0.0.1:1/… failed: "},
    };
    install({vless("current")});
    for (const auto& c : cases) {
        clear_log();
        refresh({"https://127.0.0.1:1/builtin"}, c.url);
        const auto log = fetch_log();
        ASSERT_EQ(log.size(), 2u) << c.url;
        EXPECT_TRUE(log[0].starts_with(c.line)) << log[0];
        EXPECT_GT(log[0].size(), c.line.size() - (c.line.ends_with(": ") ? 0 : 1)) << "a reason follows";
        EXPECT_EQ(log[1], "fetch: 0 usable configs from all sources — keeping the current 1 servers");
        EXPECT_EQ(names(), std::vector<std::string>{"current"});
    }
}

// The engine's own entry, as FetchServers starts it with the user's source.
TEST_F(Refresh, EngineEntryWithACustomSourceRunsToTheEnd) {
    install({vless("current")});
    asio::io_context io;
    std::vector<std::string> sources{"https://127.0.0.1:1/builtin"};
    std::optional<std::string> custom = std::string("https://127.0.0.1:1/custom");
    run_task(io, run_server_refresh(std::move(sources), std::move(custom), shared));
    EXPECT_EQ(fetch_log().back(), "fetch: 0 usable configs from all sources — keeping the current 1 servers");
    EXPECT_EQ(names(), std::vector<std::string>{"current"});
}

// Costs the full 8-second limit once.
TEST_F(Refresh, StalledSourceEndsAtTheLimitWhileOthersCount) {
    HttpsSource stalled({.stall = true});
    const std::string body = lines({vless("alive")});
    HttpsSource alive({.response = http_response(body)});
    std::optional<Result<std::string>> direct;
    auto refresh_task = refresh_catalogue(RefreshRequest{{stalled.url(), alive.url()}, alive.url("/custom")}, shared,
                                          source_pki().trust);
    auto direct_task = [&]() -> Task<void> { direct.emplace(co_await fetch_source(stalled.url(), source_pki().trust)); };
    asio::io_context io;
    run_task(io, testing::run_all(std::move(refresh_task), direct_task()), 2);

    ASSERT_TRUE(direct);
    ASSERT_FALSE(*direct);
    EXPECT_EQ(direct->error(), Error::timeout("source fetch timeout"));
    EXPECT_TRUE(stalled.wait_client_gone(5s)) << "the fetcher, not the server, ended the stalled download";
    EXPECT_EQ(fetch_log(), (std::vector<std::string>{ok_line(0, body, shown(alive.url("/custom"))),
                                                     ok_line(1, body, alive.url())}));
    EXPECT_EQ(names(), std::vector<std::string>{"alive"});
}

}  // namespace
}  // namespace quillon
