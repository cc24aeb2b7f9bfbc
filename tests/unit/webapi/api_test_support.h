#pragma once
// Drives the loopback API from the outside: raw sockets for exact heads, curl for a real
// client, and a fixture that starts the real server over an engine state the test fills
// in (no engine thread: the test reads the commands the API sends).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "engine/command_queue.h"
#include "engine/proxy_test_support.h"
#include "engine/shared_state_support.h"
#include "support/process.h"
#include "temp_data_dir.h"
#include "webapi/webapi.h"

namespace quillon::api_test {

using namespace std::chrono_literals;

// The commands sent into the queue since the last call, in order: everything before a
// marker sent here.
inline std::vector<EngineCommand> drain_commands(CommandQueue& queue) {
    queue.sender.send(EngineCommand::PingAll{});
    std::vector<EngineCommand> out;
    while (auto command = queue.receiver.receive()) {
        if (std::holds_alternative<EngineCommand::PingAll>(command->value)) break;
        out.push_back(std::move(*command));
    }
    return out;
}
using proxy_test::TestSocket;

struct HttpReply {
    bool answered = false;  // a complete response head arrived
    std::string status;     // "200 OK"
    std::map<std::string, std::string> headers;
    std::vector<std::string> header_order;
    std::string body;
    bool closed = false;  // the server closed the connection after it

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline HttpReply parse_reply(const std::string& bytes, bool closed) {
    HttpReply reply;
    reply.closed = closed;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos || !bytes.starts_with("HTTP/1.1 ")) return reply;
    reply.answered = true;
    std::istringstream head(bytes.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    reply.status = line.substr(9);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(": ");
        reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
        reply.header_order.push_back(line.substr(0, colon));
    }
    reply.body = bytes.substr(end + 4);
    return reply;
}

// Sends `request` as it is and reads until the server closes.
inline HttpReply http_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit = 20s,
                          bool half_close = false) {
    TestSocket socket = TestSocket::connect_to(port);
    EXPECT_TRUE(socket.valid());
    socket.send_all(request);
    if (half_close) socket.shutdown_write();
    const auto got = socket.read_to_end(limit);
    return parse_reply(got.data, got.closed());
}

// Runs curl with the given arguments (already quoted for the shell) and returns its
// output with the response head (-i).
inline HttpReply curl(const std::string& args) {
    return parse_reply(peers::command_output("curl -sS -i --noproxy '*' --max-time 30 " + args + " 2>&1"), true);
}


inline bool have_curl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// The messages of the data folder's log, without their time stamps.
inline std::vector<std::string> log_messages(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find("ms] ");
        if (at != std::string::npos) out.push_back(line.substr(at + 4));
    }
    return out;
}

inline ServerConfig test_server(const std::string& protocol, const std::string& name, const std::string& cc,
                                std::uint16_t port) {
    ServerConfig s;
    s.protocol = protocol;
    s.address = "192.0.2.1";
    s.name = name;
    s.cc = cc;
    s.port = port;
    return s;
}

class ApiServer : public ::testing::Test {
protected:
    void SetUp() override {
        api = start_webapi(engine, settings, queue.sender, false);
        ASSERT_NE(api->port.load(), 0);
        port = api->port.load();
    }

    const std::string& token() const { return api->token; }

    std::string get_head(const std::string& target, const std::string& host = "127.0.0.1") const {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    }
    HttpReply get(const std::string& target) { return http_exchange(port, get_head(target)); }
    HttpReply post(const std::string& path, const std::string& body) {
        return http_exchange(port, "POST " + path + "?k=" + token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port) + "\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
    }
    std::string action(const std::string& name, const std::string& body = "") {
        const HttpReply reply = post("/api/" + name, body);
        EXPECT_EQ(reply.status, "200 OK") << name;
        EXPECT_EQ(reply.header("Content-Type"), "application/json") << name;
        return reply.body;
    }

    std::vector<EngineCommand> sent_commands() { return drain_commands(queue); }

    testing::TempDataDir data;
    std::shared_ptr<EngineShared> engine = std::make_shared<EngineShared>();
    std::shared_ptr<SharedSettings> settings = std::make_shared<SharedSettings>();
    CommandQueue queue = CommandQueue::create();
    std::shared_ptr<ApiContext> api;
    std::uint16_t port = 0;
};

}  // namespace quillon::api_test
