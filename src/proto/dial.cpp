#include "proto/dial.h"

#include <mutex>
#include <set>
#include <string>

#include "proto/shadowsocks.h"
#include "proto/trojan.h"
#include "proto/vless.h"
#include "stream/tcp.h"
#include "tls/tls.h"
#include "ws/handshake.h"
#include "ws/ws_stream.h"

namespace quillon {
namespace {

bool known_protocol(const ServerConfig& server) {
    return server.protocol == "vless" || server.protocol == "trojan" || server.protocol == "ss";
}

Error unknown_protocol(const ServerConfig& server) {
    return Error::unsupported("protocol " + server.protocol + " not supported");
}

// Servers that were sent early data and did not take it. Such a server gets the bytes again as
// data, a round trip later than a plain upgrade would have had them, and a transport opened
// ahead could not be upgraded before its request: so they get plain upgrades from then on.
class EarlyDataRefusals {
public:
    static EarlyDataRefusals& process() {
        static EarlyDataRefusals refusals;
        return refusals;
    }
    bool refused(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return keys_.contains(key);
    }
    void add(const std::string& key) {
        std::lock_guard lock(mutex_);
        keys_.insert(key);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

std::string early_data_key(const ServerConfig& server, const std::string& host) {
    return server.address + "|" + std::to_string(server.port) + "|" + server.security + "|" + host + "|" + server.path;
}

// TLS and WebSocket as the record asks; shared by VLESS and Trojan.
Task<Result<StreamPtr>> open_transport(StreamPtr tcp, const ServerConfig& server, bool tls) {
    StreamPtr stream = std::move(tcp);
    if (tls) {
        const std::string& name = server.sni.empty() ? server.address : server.sni;
        Task<Result<StreamPtr>> handshake =
            tls_connect(std::move(stream), name, server.allow_insecure, default_trust_store());
        Result<StreamPtr> secured = co_await std::move(handshake);
        if (!secured) co_return secured.take_error();
        stream = std::move(*secured);
    }
    if (server.transport == "ws") {
        const std::string& host = server.host.empty() ? server.address : server.host;
        const std::size_t early = ws::early_data_limit(server.path);
        std::string key = early_data_key(server, host);
        if (early > 0 && !EarlyDataRefusals::process().refused(key)) {
            auto ignored = [key] { EarlyDataRefusals::process().add(key); };
            co_return ws_upgrade_with_early_data(std::move(stream), server.path, host, early, ignored);
        }
        Result<StreamPtr> upgraded = co_await ws_upgrade(std::move(stream), server.path, host);
        if (!upgraded) co_return upgraded.take_error();
        stream = std::move(*upgraded);
    }
    co_return stream;
}

Task<Result<StreamPtr>> transport_copy(ServerConfig server) {
    if (!known_protocol(server)) co_return unknown_protocol(server);
    Result<StreamPtr> tcp = co_await tcp_connect(server.address, server.port, k_dial_connect_limit);
    if (!tcp) co_return tcp.take_error();
    if (server.protocol == "ss") co_return std::move(*tcp);
    const bool vless = server.protocol == "vless";
    if (vless) {
        // Checked with the connection open but before any byte goes out on it.
        Result<VlessUserId> id = parse_vless_user_id(server.credential);
        if (!id) co_return id.take_error();
    }
    const bool tls = !vless || server.security == "tls";
    co_return co_await open_transport(std::move(*tcp), server, tls);
}

Task<Result<StreamPtr>> request_copy(StreamPtr transport, ServerConfig server, TargetAddress target,
                                     ConstByteSpan first) {
    if (!known_protocol(server)) co_return unknown_protocol(server);
    if (Status s = check_target(target); !s) co_return s.take_error();
    if (server.protocol == "ss") {
        Result<StreamPtr> ss = co_await ss_connect(std::move(transport), server.method, server.password, target);
        if (!ss || first.empty()) co_return ss;
        // The address chunk is sealed ahead of the first write's data.
        if (Status s = co_await write_all(**ss, first); !s) co_return s.take_error();
        co_return ss;
    }
    if (server.protocol == "vless") {
        Result<VlessUserId> id = parse_vless_user_id(server.credential);
        if (!id) co_return id.take_error();
        co_return co_await vless_handshake(std::move(transport), *id, std::move(target), first);
    }
    co_return co_await trojan_handshake(std::move(transport), server.credential, std::move(target), first);
}

Task<Result<StreamPtr>> dial_copy(ServerConfig server, TargetAddress target) {
    if (!known_protocol(server)) co_return unknown_protocol(server);
    // A destination the request cannot name is refused before any connection opens.
    if (Status s = check_target(target); !s) co_return s.take_error();
    Result<StreamPtr> transport = co_await transport_copy(server);
    if (!transport) co_return transport.take_error();
    const ConstByteSpan nothing;
    co_return co_await request_copy(std::move(*transport), std::move(server), std::move(target), nothing);
}

}  // namespace

Task<Result<StreamPtr>> dial(const ServerConfig& server, const TargetAddress& target) {
    return dial_copy(server, target);
}

Task<Result<StreamPtr>> dial_transport(const ServerConfig& server) { return transport_copy(server); }

Task<Result<StreamPtr>> dial_request(StreamPtr transport, const ServerConfig& server, const TargetAddress& target,
                                     ConstByteSpan first) {
    return request_copy(std::move(transport), server, target, first);
}

}  // namespace quillon
