// The loopback server driven by real clients: raw sockets for exact and malformed heads,
// curl for what a browser-like client sends; the actions' replies byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "thread_census.h"
#include "settings/autostart.h"
#include "settings/settings.h"
#include "webapi/actions.h"
#include "webapi/assets.h"
#include "webapi/events.h"
#include "webapi/http_head.h"

namespace quillon::api_test {
namespace {

using ServerSuite = ApiServer;

// Both targets would succeed with a good host: the icon needs no token and the script is asked for
// with the right one. A 403 here therefore comes from the Host check.
TEST_F(ServerSuite, HostHeaderMustNameLoopbackEvenForTheIcon) {
    const std::string p = std::to_string(port);
    // The header's name is matched without regard to case, its value exactly, so "HOST: localhost"
    // passes and "Host: LOCALHOST" does not. The names that merely begin with "localhost" rule out
    // a prefix match, and the last entry sends no Host at all.
    const std::vector<std::pair<std::string, bool>> hosts{
        {"Host: 127.0.0.1", true},
        {"Host: 127.0.0.1:" + p, true},
        {"Host: localhost", true},
        {"Host: localhost:" + p, true},
        {"HOST: localhost", true},
        {"Host: localhost.evil.example", false},
        {"Host: localhost.evil.example:" + p, false},
        {"Host: rebind.attacker.example:" + p, false},
        {"Host: LOCALHOST", false},
        {"X-Other: 1", false},
    };
    for (const auto& [line, ok] : hosts) {
        for (const std::string& target : {std::string("/favicon.ico"), "/app.js?k=" + token()}) {
            const HttpReply reply = http_exchange(port, "GET " + target + " HTTP/1.1\r\n" + line + "\r\n\r\n");
            ASSERT_TRUE(reply.answered) << line;
            if (ok) {
                EXPECT_EQ(reply.status, "200 OK") << line << " " << target;
            } else {
                EXPECT_EQ(reply.status, "403 Forbidden") << line << " " << target;
                EXPECT_EQ(reply.body, R"({"error":"bad host"})") << line;
            }
        }
    }
    // The bad host is refused before the token is looked at.
    const HttpReply both_bad = http_exchange(port, "GET /app.js HTTP/1.1\r\n\r\n");
    EXPECT_EQ(both_bad.body, R"({"error":"bad host"})");
}

TEST_F(ServerSuite, TokenRules) {
    // Room for a percent sign, two hex digits and the terminator. A token starting with "a" gives
    // "%61".
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned>(token()[0]));
    const std::string encoded = escape + token().substr(1);
    // The percent-encoded token would match if the query were decoded first; its refusal shows
    // that the raw text is compared. A second k after the right one spoils the request, and the
    // parameter's name is case-sensitive.
    const std::vector<std::pair<std::string, bool>> queries{
        {"", false},
        {"?k=" + token(), true},
        {"?lang=de&k=" + token(), true},
        {"?k=" + token() + "&k=" + std::string(32, '0'), false},
        {"?k=" + encoded, false},
        {"?k=" + std::string(32, '0'), false},
        {"?K=" + token(), false},
    };
    for (const auto& [query, ok] : queries) {
        const HttpReply reply = get("/app.js" + query);
        EXPECT_EQ(reply.status, ok ? "200 OK" : "403 Forbidden") << query;
        if (!ok) {
            EXPECT_EQ(reply.body, R"({"error":"bad token"})") << query;
        }
    }
    // The icon needs none, but a token check still guards everything else on that path.
    EXPECT_EQ(get("/favicon.ico").status, "200 OK");
    // The exemption belongs to GET on the icon's path, not to the path as such.
    EXPECT_EQ(http_exchange(port, "POST /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n").body, R"({"error":"bad token"})");
}

TEST_F(ServerSuite, RoutesAssetsAndTheExactResponseFormat) {
    const std::string k = "?k=" + token();
    // The token is written into the page, so the expected body and its length have to be built for
    // this run.
    const std::string page = rewrite_page(embedded::page_html(), token());
    struct Case {
        std::string request_line;
        std::string status;
        std::string type;
        std::string body;
    };
    // Paths are case-sensitive, and a known path with the wrong method gets 404, not a status of
    // its own. Under "POST /api/" whatever follows is taken as an action name, even nothing or
    // "events", and an unknown name is answered with 200 and the error in the JSON.
    const std::vector<Case> cases{
        {"GET /" + k, "200 OK", "text/html; charset=utf-8", page},
        {"GET /index.html" + k, "200 OK", "text/html; charset=utf-8", page},
        {"GET /INDEX.HTML" + k, "404 Not Found", "application/json", R"({"error":"not found"})"},
        {"GET /app.js" + k, "200 OK", "application/javascript; charset=utf-8", std::string(embedded::app_js())},
        {"GET /i18n.js" + k, "200 OK", "application/javascript; charset=utf-8", std::string(embedded::i18n_js())},
        {"GET /favicon.ico", "200 OK", "image/png", std::string(embedded::icon_png())},
        {"GET /api/getState" + k, "404 Not Found", "application/json", R"({"error":"not found"})"},
        {"PUT /api/getState" + k, "404 Not Found", "application/json", R"({"error":"not found"})"},
        {"POST /api" + k, "404 Not Found", "application/json", R"({"error":"not found"})"},
        {"GET /api/log" + k, "404 Not Found", "application/json", R"({"error":"not found"})"},
        {"DELETE /nothing" + k, "404 Not Found", "application/json", R"({"error":"not found"})"},
        {"POST /api/" + k, "200 OK", "application/json", R"({"error":"unknown action: ","ok":false})"},
        {"POST /api/events" + k, "200 OK", "application/json", R"({"error":"unknown action: events","ok":false})"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = http_exchange(port, c.request_line + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(reply.status, c.status) << c.request_line;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.request_line;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size())) << c.request_line;
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << c.request_line;
        EXPECT_EQ(reply.header("Connection"), "close") << c.request_line;
        // Comparing the whole list pins the order and also rules out further headers.
        EXPECT_EQ(reply.header_order, (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control", "Connection"}));
        EXPECT_EQ(reply.body, c.body) << c.request_line;
        EXPECT_TRUE(reply.closed) << c.request_line;
    }
    // Without the token in its script addresses, the page's own requests for them would be refused
    // with 403.
    EXPECT_NE(page.find("?k=" + token()), std::string::npos) << "the page loads its scripts with the token";
}

TEST_F(ServerSuite, RealClientsPageIconAndCrossSitePost) {
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    HttpReply page = curl("'" + base + "/?k=" + token() + "'");
    EXPECT_EQ(page.status, "200 OK");
    EXPECT_EQ(page.body, rewrite_page(embedded::page_html(), token()));
    HttpReply icon = curl("'" + base + "/favicon.ico'");
    EXPECT_EQ(icon.status, "200 OK");
    EXPECT_EQ(icon.header("Content-Type"), "image/png");
    EXPECT_EQ(icon.body, embedded::icon_png());
    HttpReply local = curl("'http://localhost:" + std::to_string(port) + "/app.js?k=" + token() + "'");
    EXPECT_EQ(local.status, "200 OK");

    // What a foreign page can send without a preflight: a text/plain POST, no token.
    HttpReply cross = curl("-X POST -H 'Content-Type: text/plain' -H 'Origin: http://evil.example' "
                           "--data-binary '{\"id\":\"s0\"}' '" + base + "/api/connect'");
    EXPECT_EQ(cross.status, "403 Forbidden");
    EXPECT_EQ(cross.body, R"({"error":"bad token"})");
    // Connects to the loopback address but names another host, as a browser does when a foreign
    // name resolves to 127.0.0.1. The token is right, so the Host check alone refuses it.
    HttpReply rebound = curl("-H 'Host: evil.example:" + std::to_string(port) + "' '" + base + "/?k=" + token() + "'");
    EXPECT_EQ(rebound.body, R"({"error":"bad host"})");
    // The fixture's queue shows that the refused POST to connect had no effect on the engine.
    EXPECT_TRUE(sent_commands().empty());

    // The same content type is accepted once the token is there: the body is read as JSON whatever
    // type it declares.
    HttpReply with_token = curl("-X POST -H 'Content-Type: text/plain' --data-binary '{\"lang\":\"fr\"}' '" + base +
                                "/api/setLang?k=" + token() + "'");
    EXPECT_EQ(with_token.body, R"({"ok":true})");
}

TEST_F(ServerSuite, BodiesShortTruncatedAndInPieces) {
    // The blank line is left out so that Content-Length can still be added.
    const std::string head = "POST /api/log?k=" + token() + " HTTP/1.1\r\nHost: localhost\r\n";
    // Declares 10 bytes, sends 4 and half-closes: the request goes on with those 4.
    HttpReply short_body = http_exchange(port, head + "Content-Length: 10\r\n\r\nabcd", 20s, true);
    EXPECT_EQ(short_body.body, R"({"ok":true})");

    // The body arrives after the head, in pieces.
    TestSocket socket = TestSocket::connect_to(port);
    // The declared 13 bytes are the whole of {"lang":"de"}. Four go out with the head and nine
    // after the pause, so the server must keep reading until the count is reached instead of
    // taking what came first.
    socket.send_all("POST /api/setLang?k=" + token() + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 13\r\n\r\n{\"la");
    std::this_thread::sleep_for(50ms);
    socket.send_all("ng\":\"de\"}");
    const HttpReply pieces = parse_reply(socket.read_to_end(20s).data, true);
    EXPECT_EQ(pieces.body, R"({"ok":true})");
    {
        // The inner block gives the mutex back before the next request, whose handler stores into
        // the same settings.
        std::lock_guard lock(settings->mutex);
        EXPECT_EQ(settings->value.lang, "de");
    }
    // Bytes beyond the declared length are not part of the body.
    EXPECT_EQ(post("/api/setLang", R"({"lang":"it"})").body, R"({"ok":true})");
    // The first 13 bytes are {"lang":"pt"}, and the 7 after them must be ignored, since with them
    // the body would not be valid JSON. The language was set to "it" just before, so finding "pt"
    // proves that this request was the one stored.
    http_exchange(port, "POST /api/setLang?k=" + token() +
                       " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 13\r\n\r\n{\"lang\":\"pt\"}garbage");
    std::lock_guard lock(settings->mutex);
    EXPECT_EQ(settings->value.lang, "pt");

    const auto log = log_messages(data.file("log.txt"));
    // The four bytes of the short body reached the log action as its complete text.
    EXPECT_NE(std::find(log.begin(), log.end(), "[ui] abcd"), log.end());
}

TEST_F(ServerSuite, EndlessHeadIsDroppedWithoutAReplyAtTheLimitAndALongOneIsServed) {
    TestSocket endless = TestSocket::connect_to(port);
    // There is no blank line, so the head never ends. The 40,000 filler bytes exceed 32,768 +
    // 4,096 = 36,864, so the limit is passed even if the last read goes beyond it.
    const std::string filler = "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(40000, 'a');
    endless.send_all(filler);  // the server stops reading after 32,768 + 4,096 bytes at most
    const auto got = endless.read_to_end(20s);
    EXPECT_TRUE(got.closed()) << "the connection was not closed";
    EXPECT_EQ(got.data, "") << "an over-long head got a reply";

    // A head just under the limit is served.
    std::string head = "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\nX: ";
    // Fills the header so that the request comes to exactly k_max_request_head bytes; the 4 taken
    // off are the line end and the blank line appended after the filler.
    head += std::string(k_max_request_head - head.size() - 4, 'b') + "\r\n\r\n";
    ASSERT_EQ(head.size(), k_max_request_head);
    EXPECT_EQ(http_exchange(port, head).status, "200 OK");

    // A peer that closes before the head ends gets nothing.
    const HttpReply cut = http_exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n", 20s, true);
    EXPECT_FALSE(cut.answered);
    EXPECT_TRUE(cut.closed);
}

// Three servers, reached as s0, s1 and s2 by their place in the list. They cover the differences
// the replies must show: Beta has neither a country nor a latency, while Alpha and Gamma have
// both, at 120 and 80.
class Actions : public ApiServer {
protected:
    void SetUp() override {
        ApiServer::SetUp();
        engine->replace_catalogue({test_server("vless", "Alpha", "DE", 443), test_server("trojan", "Beta", "", 443),
                                    test_server("ss", "Gamma", "US", 8388)});
        testing::record_latencies(*engine, {120, k_unmeasured, 80});
    }
    // The server is given by its position in the current list; leaving it out clears the one set
    // before. The other status fields keep their values.
    void set_state(ConnState state, std::optional<std::size_t> server = std::nullopt) {
        EngineStatus status = engine->status();
        status.state = std::move(state);
        status.server.reset();
        if (server) status.server = engine->catalogue().servers->at(*server);
        engine->set_status(status);
    }
};

TEST_F(Actions, GetStateAndSnapshot) {
    // A Linux build names its system; any other answers as Windows always has.
#ifdef __linux__
    const std::string platform = R"("platform":"linux",)";
#else
    const std::string platform = R"("platform":"windows",)";
#endif
    // The start-at-login switch, where this session can have it (a configuration folder).
    const std::string login = start_at_login_offered() ? R"("login":false,)" : "";
    EXPECT_EQ(action("getState"),
              R"({"features":{"auto":false},"lang":"en",)" + login + platform +
                  R"("server":null,"status":"disconnected","version":")" QUILLON_VERSION R"("})");
    EXPECT_EQ(action("snapshot"),
              R"({"servers":[{"cc":"DE","id":"s0","name":"Alpha","p":"vless","ping":120},)"
              R"({"cc":"XX","id":"s1","name":"Beta","p":"trojan","ping":null},)"
              R"({"cc":"US","id":"s2","name":"Gamma","p":"ss","ping":80}],)"
              R"("status":{"error":null,"server":null,"state":"disconnected"}})");

    set_state(ConnState::connected(), 2);
    // Ends the measuring pass. From then on an entry without a latency is reported as dead, where
    // before it merely had a null ping. The "ok" on Gamma comes from the connected state set one
    // line earlier.
    testing::latency_pass_at(*engine, 3, true);
    EXPECT_EQ(action("snapshot"),
              R"({"servers":[{"cc":"DE","id":"s0","name":"Alpha","p":"vless","ping":120},)"
              R"({"cc":"XX","dead":true,"id":"s1","name":"Beta","p":"trojan","ping":null},)"
              R"({"cc":"US","id":"s2","name":"Gamma","ok":true,"p":"ss","ping":80}],)"
              R"("status":{"error":null,"server":{"cc":"US","id":"s2","name":"Gamma"},"state":"connected"}})");
    EXPECT_EQ(action("getState"),
              R"({"features":{"auto":false},"lang":"en",)" + login + platform +
                  R"("server":{"cc":"US","id":"s2","name":"Gamma"},"status":"connected","version":")" QUILLON_VERSION R"("})");

    // Connecting to the same server: no entry is marked; an unknown server has an empty id.
    set_state(ConnState::connecting(), 2);
    EXPECT_EQ(action("snapshot").find("\"ok\""), std::string::npos);
    // An error state is shown to the page as "disconnected" with its message. The server is not in
    // the list and has no country, which gives the empty id and "XX".
    EngineStatus failed = engine->status();
    failed.state = ConnState::error("all candidates failed");
    failed.server = test_server("ss", "Elsewhere", "", 1);
    engine->set_status(failed);
    EXPECT_NE(action("snapshot").find(
                  R"("status":{"error":"all candidates failed","server":{"cc":"XX","id":"","name":"Elsewhere"},"state":"disconnected"})"),
              std::string::npos);
    // A default status with nothing but last_error set: the message is reported even though the
    // state itself is no error.
    EngineStatus idle;
    idle.last_error = "127.0.0.1: probe timeout";
    engine->set_status(idle);
    EXPECT_NE(action("snapshot").find(R"("status":{"error":"127.0.0.1: probe timeout","server":null,"state":"disconnected"})"),
              std::string::npos);
}

TEST_F(Actions, ConnectDisconnectAndFetchSendTheirCommands) {
    EXPECT_EQ(action("connect", R"({"id":"s2"})"), R"({"async":true,"ok":true,"server":{"cc":"US","id":"s2","name":"Gamma"}})");
    auto sent = sent_commands();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<EngineCommand::Connect>(sent[0].value));
    // The command carries the complete server, not its id, so a later change of the list cannot
    // redirect it.
    EXPECT_EQ(std::get<EngineCommand::Connect>(sent[0].value).server, engine->catalogue()[2]);

    // A well-formed id beyond the list is "no such server"; anything that is not "s" followed by
    // digits alone is "bad id". That includes a number too large for 64 bits, which must not wrap
    // round to a valid position, and JSON with text after it.
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"({"id":"s3"})", R"({"error":"no such server","ok":false})"},
        {R"({"id":"3"})", R"({"error":"bad id","ok":false})"},
        {R"({"id":3})", R"({"error":"bad id","ok":false})"},
        {R"({"id":"s"})", R"({"error":"bad id","ok":false})"},
        {R"({"id":"s-1"})", R"({"error":"bad id","ok":false})"},
        {R"({"id":"s1 "})", R"({"error":"bad id","ok":false})"},
        {R"({"id":"s99999999999999999999999"})", R"({"error":"bad id","ok":false})"},
        {R"({"id":"s0"} trailing)", R"({"error":"bad id","ok":false})"},
        {R"(["s0"])", R"({"error":"bad id","ok":false})"},
        {"not json", R"({"error":"bad id","ok":false})"},
        {"", R"({"error":"bad id","ok":false})"},
    };
    for (const auto& [body, reply] : refused) EXPECT_EQ(action("connect", body), reply) << body;
    EXPECT_EQ(action("connect", R"( {"id":"s0"} )"), R"({"async":true,"ok":true,"server":{"cc":"DE","id":"s0","name":"Alpha"}})");
    // The earlier command was already taken from the queue, so this one belongs to the accepted s0
    // and none came from the refused bodies.
    EXPECT_EQ(sent_commands().size(), 1u);

    EXPECT_EQ(action("disconnect"), R"({"ok":true})");
    sent = sent_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<EngineCommand::Disconnect>(sent[0].value));

    // A source that is empty or blank counts as none, and blanks around an address are trimmed
    // when the command is built. The settings keep the text as the user entered it.
    for (const auto& [source, custom] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"", std::nullopt}, {" \t ", std::nullopt}, {"  https://sub.example/list  ", "https://sub.example/list"}}) {
        {
            // The lock must be gone before the action runs, because its handler reads this
            // setting.
            std::lock_guard lock(settings->mutex);
            settings->value.custom_source = source;
        }
        EXPECT_EQ(action("fetchServers"), R"({"async":true,"ok":true})");
        sent = sent_commands();
        ASSERT_EQ(sent.size(), 1u);
        // Yields null for another kind of command, and the assertion then ends the test before the
        // pointer is used.
        const auto* fetch = std::get_if<EngineCommand::FetchServers>(&sent[0].value);
        ASSERT_TRUE(fetch);
        EXPECT_TRUE(fetch->sources.empty());
        EXPECT_EQ(fetch->custom_source, custom) << source;
    }
}

TEST(ActionsEngineStopped, ConnectReportsAClosedQueueOthersDoNot) {
    testing::TempDataDir data;
    auto engine = std::make_shared<EngineShared>();
    engine->replace_catalogue({test_server("ss", "Gamma", "US", 8388)});
    auto queue = CommandQueue::create();
    auto api = start_webapi(engine, std::make_shared<SharedSettings>(), queue.sender, false);
    // Assigning an empty receiver drops the old receiving end while the server keeps its sender,
    // so a send now finds the queue closed.
    queue.receiver = CommandReceiver();  // the engine loop has ended
    const auto call = [&](const std::string& name, const std::string& body) {
        return http_exchange(api->port, "POST /api/" + name + "?k=" + api->token + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body)
            .body;
    };
    // Connect passes the failed send on to the page. The other two answer as usual, although
    // nobody is left to take their commands.
    EXPECT_EQ(call("connect", R"({"id":"s0"})"), R"({"error":"engine stopped","ok":false})");
    EXPECT_EQ(call("disconnect", ""), R"({"ok":true})");
    EXPECT_EQ(call("fetchServers", ""), R"({"async":true,"ok":true})");
}

// The answers are built from views while the engine's tasks replace the list and measure it:
// every list of revision r names its servers "r" and every measurement of it is r, so an
// answer that paired a table with another list shows a ping beside another name.
TEST_F(ServerSuite, AnswersNeverPairALatencyWithAnotherListsServer) {
    constexpr int k_lists = 3000;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int n = 0; n < k_lists; ++n) {
            // This thread alone replaces the list, so the next revision is known beforehand and
            // can be used as the servers' name before the list is stored.
            const std::uint64_t revision = engine->catalogue_revision() + 1;
            const std::string name = std::to_string(revision);
            // The length runs from 1 to 5 and starts over: n = 4 gives five servers, n = 5 gives
            // one. Positions near the end therefore come and go, which also exercises a latency
            // table and a list of different lengths.
            engine->replace_catalogue(Catalogue(static_cast<std::size_t>(1 + n % 5), test_server("ss", name, "US", 8388)));
            for (int i = 0; i < 1 + n % 5; ++i) {
                engine->record_latency(revision, static_cast<std::size_t>(i), static_cast<std::uint32_t>(revision));
            }
        }
        writing = false;
    });
    std::vector<std::string> faults;
    std::mutex faults_mutex;
    std::vector<std::thread> readers;
    for (const char* name : {"snapshot", "pingBatch"}) {
        // The name is captured by value because the loop variable is gone while the thread still
        // runs. What is captured by reference outlives the threads, which are joined below.
        readers.emplace_back([&, name] {
            // The check comes at the end so that a reader examines at least one answer, even if
            // the writer finishes first.
            do {
                const std::string body = std::string(name) == "pingBatch" ? R"({"ids":["s0","s1","s2","s3","s4"]})" : "";
                const nlohmann::json answer = nlohmann::json::parse(run_action(*api, name, body));
                bool ok = true;
                if (answer.contains("servers")) {
                    for (const auto& entry : answer["servers"]) {
                        // A null ping is no fault: the list may be read before its servers are
                        // measured.
                        if (!entry["ping"].is_null()) ok = ok && std::to_string(entry["ping"].get<std::uint64_t>()) == entry["name"];
                    }
                } else {
                    // This answer holds no names, so its pings are compared with each other. One
                    // list has one value, its revision: s0 at 41 beside s1 at 42 would mean that
                    // two lists were mixed.
                    std::set<std::uint64_t> pings;
                    for (const auto& [id, ping] : answer["pings"].items()) pings.insert(ping.get<std::uint64_t>());
                    ok = pings.size() <= 1;  // all from one list
                }
                if (!ok) {
                    std::lock_guard lock(faults_mutex);
                    faults.push_back(answer.dump());
                }
            } while (writing);
        });
    }
    // The writer is joined first, since the readers go on until it clears the flag.
    writer.join();
    for (auto& t : readers) t.join();
    // The message is evaluated on failure alone, so front() is not called on an empty vector.
    EXPECT_TRUE(faults.empty()) << faults.front();
}

TEST_F(Actions, PingBatchStatsAndIpInfo) {
    // The result keeps what has a latency: s1 is unmeasured, s9 lies beyond the list, "x" is no
    // id, 2 and null are no strings, and the repeated s0 appears once. The counters stay at 0
    // although latencies exist, because they describe the measuring pass and not the table.
    EXPECT_EQ(action("pingBatch", R"({"ids":["s0","s1","s9",2,"s2","s0","x",null]})"),
              R"({"done":false,"measured":0,"pings":{"s0":120,"s2":80},"total":0})");
    testing::latency_pass_at(*engine, 2, true);
    // A value that is not an array gives an empty result, not an error, and so does a missing
    // body. The counters are reported all the same.
    EXPECT_EQ(action("pingBatch", R"({"ids":"s0"})"), R"({"done":true,"measured":2,"pings":{},"total":3})");
    EXPECT_EQ(action("pingBatch"), R"({"done":true,"measured":2,"pings":{},"total":3})");
    // A measurement of an older list lands nowhere: s2 keeps its own, s1 stays unmeasured.
    engine->record_latency(engine->catalogue_revision() - 1, 1, 5);
    engine->record_latency(engine->catalogue_revision() - 1, 2, 5);
    EXPECT_EQ(action("pingBatch", R"({"ids":["s0","s1","s2"]})"),
              R"({"done":true,"measured":2,"pings":{"s0":120,"s2":80},"total":3})");

    engine->traffic()->up = 5;
    engine->traffic()->down = 7;
    // The traffic counters are filled already, but they are withheld until the state is connected.
    // The ping below does not wait for that.
    EXPECT_EQ(action("stats"), R"({"down":null,"ping":null,"up":null})");
    EngineStatus status = engine->status();
    status.latency_ms = 33;
    engine->set_status(status);
    EXPECT_EQ(action("stats"), R"({"down":null,"ping":33,"up":null})");
    EXPECT_EQ(action("getIpInfo"), "{}");
    status.state = ConnState::connected();
    status.exit_ip = "198.51.100.7";
    engine->set_status(status);
    EXPECT_EQ(action("stats"), R"({"down":7,"ping":33,"up":5})");
    // The country can become known after the address; until then it is an empty string.
    EXPECT_EQ(action("getIpInfo"), R"({"cc":"","ip":"198.51.100.7"})");
    status.exit_cc = "NL";
    engine->set_status(status);
    EXPECT_EQ(action("getIpInfo"), R"({"cc":"NL","ip":"198.51.100.7"})");
}

TEST_F(Actions, SettingsActionsStoreAndSave) {
    // Loads the stored settings afresh on each call, so the checks below show that an action has
    // saved its change by the time it answers.
    const auto saved = [] { return load_settings(); };
    EXPECT_EQ(action("setLang", R"({"lang":"de"})"), R"({"ok":true})");
    EXPECT_EQ(saved().lang, "de");
    // A missing or non-string language falls back to "en". It does not keep the previous one,
    // which was "de".
    EXPECT_EQ(action("setLang"), R"({"ok":true})");
    EXPECT_EQ(saved().lang, "en");
    EXPECT_EQ(action("setLang", R"({"lang":7})"), R"({"ok":true})");
    EXPECT_EQ(saved().lang, "en");

    // The address is stored with its blanks; fetchServers is what trims them.
    EXPECT_EQ(action("setSource", R"({"url":" https://x.example/s "})"), R"({"ok":true})");
    EXPECT_EQ(saved().custom_source, " https://x.example/s ");
    EXPECT_EQ(action("setSource", "{}"), R"({"ok":true})");
    EXPECT_EQ(saved().custom_source, "");

    EXPECT_EQ(action("setFeature", R"({"key":"auto","on":true})"), R"({"ok":true})");
    // The switch lives in two places, the flag that the auto-connect logic reads and the saved
    // settings, and both must follow the action.
    EXPECT_TRUE(api->auto_enabled.load());
    EXPECT_TRUE(saved().auto_connect);
    EXPECT_NE(action("getState").find(R"("features":{"auto":true})"), std::string::npos);
    // Any key but "auto" is refused without touching the switch. It is on at this point, so an
    // "off" applied to the wrong feature would show in the next two checks.
    EXPECT_EQ(action("setFeature", R"({"key":"kill","on":false})"), R"({"error":"not supported on windows","ok":false})");
    EXPECT_TRUE(api->auto_enabled.load());
    EXPECT_TRUE(saved().auto_connect);
    EXPECT_EQ(action("setFeature", R"({"key":"auto","on":"yes"})"), R"({"ok":true})");  // not a bool: off
    EXPECT_FALSE(api->auto_enabled.load());
    EXPECT_FALSE(saved().auto_connect);
    EXPECT_EQ(action("setFeature"), R"({"error":"not supported on windows","ok":false})");
    std::lock_guard lock(settings->mutex);
    // The copy in memory and the stored one must agree after this whole series of changes.
    EXPECT_EQ(settings->value, saved());
}

TEST_F(Actions, UnknownNamesAndThePageLogLine) {
    EXPECT_EQ(action("GetState"), R"({"error":"unknown action: GetState","ok":false})");
    EXPECT_EQ(action("getstate"), R"({"error":"unknown action: getstate","ok":false})");

    // 1,000 characters but 1,001 bytes, since the first takes two in UTF-8. The log keeps that one
    // and 399 more, which shows that the cut at 400 counts characters; a cut at 400 bytes would
    // leave one "x" less. The white space around the text is removed first.
    const std::string text = "\u00e9" + std::string(999, 'x');
    EXPECT_EQ(post("/api/log", "  \n" + text + " \t").body, R"({"ok":true})");
    EXPECT_EQ(post("/api/log", R"({"m":"page ready"})").body, R"({"ok":true})");
    // Requests the page with the token in the address, so the log check at the end covers a
    // request that carried it.
    EXPECT_EQ(get("/?k=" + token()).status, "200 OK");

    const auto log = log_messages(data.file("log.txt"));
    EXPECT_NE(std::find(log.begin(), log.end(), "[ui] \u00e9" + std::string(399, 'x')), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), R"([ui] {"m":"page ready"})"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "webapi: listening on 127.0.0.1:" + std::to_string(port) + " (token ok)"),
              log.end());
    // Searches the raw file, so the token would be found in whatever part of a line it stood.
    std::ifstream in(data.file("log.txt"));
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(whole.find(token()), std::string::npos) << "the token reached the log";
}

// A caller of /api/log cannot write lines of its own: what it posts stays in the one "[ui]"
// line, its line breaks shown, not made.
TEST_F(ServerSuite, APostedLogTextIsOneLine) {
    // Tries both kinds of line break, and its last piece even imitates the time stamp of a genuine
    // log line.
    const std::string forged = "page ready\nconnect: SUCCESS via 203.0.113.9:443 (12 ms)\r\n[  1234ms] exit clean";
    EXPECT_EQ(post("/api/log", forged).body, R"({"ok":true})");

    std::ifstream in(data.file("log.txt"));
    const std::regex stamped(R"(\[ *\d+ms\] .*)");
    // The stamp is optional here, so a forged line is recognised whether it was written bare or
    // was given a stamp by the logger.
    const std::regex forged_line(R"((\[ *\d+ms\] )?(connect: .*|exit clean))");
    std::vector<std::string> ui_lines;
    // getline splits at real line feeds. A break that reached the file unescaped would therefore
    // show up as a separate line, which one of the two patterns catches.
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << "a line of the caller's own: " << line;
        EXPECT_FALSE(std::regex_match(line, forged_line)) << "a line of the caller's own: " << line;
        if (line.find("ms] [ui] ") != std::string::npos) ui_lines.push_back(line);
    }
    ASSERT_EQ(ui_lines.size(), 1u);
    // The breaks appear as backslash sequences, two characters each, and the rest of the text is
    // unchanged.
    EXPECT_TRUE(ui_lines[0].ends_with(
        "ms] [ui] page ready\\nconnect: SUCCESS via 203.0.113.9:443 (12 ms)\\r\\n[  1234ms] exit clean"))
        << ui_lines[0];
}

// The stat files of this process's threads named `name`, opened now so that they can be
// read when no descriptor is left.
std::vector<int> open_thread_stats(const std::string& name) {
    std::vector<int> fds;
    // This directory has one entry for each thread of the process, and the thread's name is in its
    // "comm" file.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm_in(task.path() / "comm");
        std::string comm;
        std::getline(comm_in, comm);
        // The descriptors pass to the caller, who has to close them.
        if (comm == name) fds.push_back(::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    }
    return fds;
}

// CPU time (clock ticks, user and system) of the threads whose stat files these are.
long cpu_ticks(const std::vector<int>& stat_fds) {
    long total = 0;
    for (int fd : stat_fds) {
        char buffer[1024];
        // Reads from offset 0 each time, so one open descriptor gives fresh figures on repeated
        // calls. A thread that can no longer be read adds nothing to the total.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
        if (n <= 0) continue;
        const std::string stat(buffer, static_cast<std::size_t>(n));
        // The thread's name stands in parentheses and may itself contain blanks or parentheses, so
        // counting starts after the last closing one. Skipping that and the blank behind it leads
        // to field 3, where the loop begins.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15) total += std::stol(field);
        }
    }
    return total;
}

// Out of descriptors, accepting fails while the connection waits in the backlog: the
// loop must not spin on it, and must serve the connection once descriptors are free.
TEST_F(ServerSuite, AcceptFailuresDoNotSpinAndServiceResumes) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens descriptors of its own for its checks and misreports
    // when there are none left.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    ASSERT_TRUE(eventually([] { return threads_named("tarn-webapi") >= 1; }, 5s));
    // Has to happen before the descriptors are used up, because opening these files later would
    // fail.
    const std::vector<int> accept_threads = open_thread_stats("tarn-webapi");
    ASSERT_FALSE(accept_threads.empty());
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    // A low soft limit keeps the number of fillers small. The minimum avoids raising a limit that
    // is already lower, and the hard limit stays as it is, so the old value can be put back.
    low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Created before the fillers, since afterwards there is no descriptor left for a socket.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    std::vector<int> fillers;
    // Duplicates until the limit is hit. It holds for the whole process, so the server's accept
    // fails from here on as well.
    for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Needs no new descriptor on this side, and the kernel completes the connection in the
    // listener's backlog without an accept.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // Gives the loop time to run into the failure, so that the measured interval covers its
    // repeated attempts.
    std::this_thread::sleep_for(200ms);
    const long before = cpu_ticks(accept_threads);
    std::this_thread::sleep_for(2s);
    // At the usual 100 ticks a second, a loop that spins would use close to 200 in this interval,
    // ten times the limit checked below.
    const long used = cpu_ticks(accept_threads) - before;
    // Frees the descriptors and restores the limit before the checks, so that accepting can
    // succeed again and a failed check does not leave the process short of descriptors.
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    for (int fd : accept_threads) ::close(fd);
    // A loop that retried at once would burn most of a core for the two seconds.
    EXPECT_LT(used, 20) << "clock ticks of the accept thread";

    // Takes over the very connection that was waiting while accepting failed, not a new one, so a
    // reply proves that it was kept and served.
    TestSocket socket(client);
    socket.send_all(get_head("/favicon.ico"));
    EXPECT_EQ(parse_reply(socket.read_to_end(20s).data, true).status, "200 OK");
}

TEST_F(ServerSuite, TokenAndAddress) {
    EXPECT_EQ(token().size(), 32u);
    EXPECT_EQ(token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(page_address(*api), "http://127.0.0.1:" + std::to_string(port) + "/?k=" + token());
    // A second server in the same process gets its own token and port. The last argument switches
    // auto-connect on from the start.
    auto other = start_webapi(engine, settings, queue.sender, true);
    EXPECT_NE(other->token, token());
    EXPECT_NE(other->port.load(), port);
    EXPECT_TRUE(other->auto_enabled.load());
    // No observer has run on this context yet, so no revision counts as seen.
    EXPECT_EQ(other->last_revision.load(), -1);
}

}  // namespace
}  // namespace quillon::api_test
