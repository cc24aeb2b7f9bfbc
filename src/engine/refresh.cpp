#include "engine/refresh.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/app_log.h"
#include "core/fatal.h"
#include "core/text.h"
#include "engine/latency.h"
#include "fetch/fetch.h"
#include "fetch/source_table.h"
#include "proto/dial.h"
#include "uri/share_link.h"

namespace quillon {
namespace {

constexpr std::string_view k_scheme_separator = "://";
constexpr std::string_view k_fetch_prefix = "fetch: ";

// One download's outcome, handed from its task to the refresh that awaits it.
struct Download {
    // Room for one message lets a download finish before the refresh waits for it: the signal is
    // kept and a later receive picks it up.
    explicit Download(const asio::any_io_executor& ex) : done(ex, 1) {}

    std::optional<Result<std::string>> result;
    asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
};

// The parameters are taken by value because the task is detached: the coroutine owns its url and
// trust store and keeps the Download alive, even if the refresh is gone first.
Task<void> run_download(std::shared_ptr<Download> download, std::string url, TrustStore trust) {
    // This error stays in place when fetch_source throws, so the refresh sees an ordinary failed
    // download.
    Result<std::string> result = Error::other("fetch: download failed");
    try {
        result = co_await fetch_source(std::move(url), std::move(trust));
    } catch (...) {
        // A broken invariant in one download ends that download only.
        report_current_exception();
    }
    // Stored before the signal, since the refresh reads the result as soon as it wakes. Both lines
    // also run after an exception; without the signal the refresh would wait forever.
    download->result.emplace(std::move(result));
    download->done.try_send(asio::error_code{}, 0);
}

// The user's own subscription address, trimmed; empty when there is none.
std::string_view custom_source(const RefreshRequest& request) {
    return request.custom_source ? trim(*request.custom_source) : std::string_view{};
}

// Groups in their final order: the custom source first when there is one.
std::vector<std::vector<std::string>> source_groups(RefreshRequest& request) {
    std::vector<std::vector<std::string>> groups;
    if (const std::string_view custom = custom_source(request); !custom.empty()) {
        groups.push_back({std::string(custom)});
    }
    // The given addresses form a single group, so they are mirrors of each other and just one of
    // them supplies text. The built-in groups are used only when none are given.
    if (!request.urls.empty()) {
        groups.push_back(std::move(request.urls));
    } else {
        for (auto& group : builtin_source_groups()) groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace

std::string source_for_log(std::string_view url) {
    const std::size_t scheme_end = url.find(k_scheme_separator);
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + k_scheme_separator.size();
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    std::string_view host = url.substr(authority, authority_end - authority);
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string shown(url.substr(0, authority));
    shown += host;
    const std::string_view rest = url.substr(authority_end);
    if (rest == "/") {
        shown += rest;
    } else if (!rest.empty()) {
        shown += "/\u2026";
    }
    return shown;
}

namespace {

// What a downloaded body adds to the joined text, if it counts at all: share links as they
// are, or a whole list in base64 (the usual subscription form) decoded, so that it still
// parses when joined to plain groups.
std::optional<std::string> group_text(std::string body) {
    body.erase(0, body.size() - without_utf8_bom(body).size());
    if (body.find(k_scheme_separator) != std::string::npos) return body;
    auto decoded = decode_base64_utf8(trim(body));
    if (decoded && decoded->find(k_scheme_separator) != std::string::npos) return decoded;
    // Neither form holds a link, so the group stays open for its next mirror.
    return std::nullopt;
}

struct Selection {
    std::vector<ServerConfig> servers;
    std::size_t dropped = 0;  // by the transport filter
    std::size_t legacy_vmess = 0;  // among them, VMess with alterId > 0
};

Selection select_servers(std::string_view text) {
    Selection out;
    std::unordered_set<std::string> seen;
    for (ServerConfig& server : parse_server_list(text)) {
        if (!is_supported_server(server)) {
            ++out.dropped;
            if (server.protocol == "vmess" && server.alter_id != 0) ++out.legacy_vmess;
            continue;
        }
        // Counted to the end, so keep filtering after the cap.
        if (out.servers.size() == k_catalogue_cap) continue;
        if (seen.insert(server_key(server)).second) out.servers.push_back(std::move(server));
    }
    return out;
}

}  // namespace

bool is_supported_server(const ServerConfig& s) { return dial_supports(s); }

Task<void> refresh_catalogue(RefreshRequest request, std::shared_ptr<EngineShared> shared, TrustStore trust) {
    shared->notify_change();
    const bool custom_first = !custom_source(request).empty();
    const auto groups = source_groups(request);

    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Download>> downloads;
    for (const auto& group : groups) {
        for (const std::string& url : group) {
            downloads.push_back(std::make_shared<Download>(ex));
            asio::co_spawn(ex, run_download(downloads.back(), url, trust), asio::detached);
        }
    }

    // In start order, so the first mirror that counts wins however late it answers.
    std::vector<std::optional<std::string>> texts(groups.size());
    std::size_t next = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (const std::string& url : groups[g]) {
            Download& download = *downloads[next++];
            co_await download.done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (!download.result) continue;
            // The user chose this one, so a failure is worth a line; the built-in mirrors
            // fail often and quietly, unless someone cut a download short.
            const bool users_own = g == 0 && custom_first;
            const std::string shown = users_own ? source_for_log(url) : url;
            if (!*download.result) {
                const Error& error = download.result->error();
                if (is_truncated_download(error)) {
                    // "fetch: group 1 not counted — truncated download (no close_notify) from https://…"
                    AppLog::log("fetch: group " + std::to_string(g) + " not counted \u2014 " +
                                error.text.substr(k_fetch_prefix.size()) + " from " + shown);
                } else if (users_own) {
                    AppLog::log("fetch: custom source " + shown + " failed: " + error.text);
                }
                continue;
            }
            if (texts[g]) continue;
            std::string& body = download.result->value();
            const std::size_t body_size = body.size();
            texts[g] = group_text(std::move(body));
            if (texts[g]) {
                AppLog::log("fetch: group " + std::to_string(g) + " ok \u2014 " + std::to_string(body_size) +
                            " bytes from " + shown);
            } else if (users_own) {
                AppLog::log("fetch: custom source " + shown + " holds no share links (" + std::to_string(body_size) +
                            " bytes)");
            }
        }
    }

    std::string joined;
    bool first = true;
    for (const auto& text : texts) {
        if (!text) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
    }
    Selection selection = select_servers(joined);
    if (selection.dropped > 0) {
        AppLog::log("fetch: dropped " + std::to_string(selection.dropped) +
                    " configs with unsupported transports (reality/grpc/kcp/...)");
    }
    if (selection.legacy_vmess > 0) {
        AppLog::log("fetch: " + std::to_string(selection.legacy_vmess) +
                    " of them vmess with alterId > 0 (legacy headers, unsupported)");
    }

    if (selection.servers.empty()) {
        const std::size_t current = shared->catalogue().size();
        if (current > 0) {
            AppLog::log("fetch: 0 usable configs from all sources \u2014 keeping the current " +
                        std::to_string(current) + " servers");
            shared->notify_change();
            co_return;
        }
    }

    shared->replace_catalogue(std::move(selection.servers));
    shared->notify_change();
    Task<void> pass = run_latency_pass(shared, MeasureFunction{});
    co_await std::move(pass);
}

Task<void> refresh_catalogue(RefreshRequest request, std::shared_ptr<EngineShared> shared) {
    TrustStore trust = default_trust_store();
    Task<void> refresh = refresh_catalogue(std::move(request), std::move(shared), std::move(trust));
    co_await std::move(refresh);
}

Task<void> run_server_refresh(std::vector<std::string> sources, std::optional<std::string> custom_source,
                              std::shared_ptr<EngineShared> shared) {
    RefreshRequest request{std::move(sources), std::move(custom_source)};
    Task<void> refresh = refresh_catalogue(std::move(request), std::move(shared));
    co_await std::move(refresh);
}

}  // namespace quillon
