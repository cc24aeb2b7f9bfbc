// parse_server_list over subscription bodies shaped like the ones sources serve: one
// base64 blob of vless, trojan and ss links with percent-encoded, flag-prefixed names.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "core/text.h"
#include "uri/share_link.h"

namespace {

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Unsigned, so that b >> 4 stays within 0 to 15 as an index into hex; 0xF0 becomes "%F0".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

// The fold over the comma operator appends strictly left to right. Parts must be something
// std::string::append takes alone, so numbers go through std::to_string first.
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

// Deterministic: std::mt19937's output sequence is fixed by the standard.
std::string make_links(int count) {
    static constexpr const char* flags[] = {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8",
                                            "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1",
                                            "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7", "\xF0\x9F\x87\xB8\xF0\x9F\x87\xAC"};
    static constexpr const char* cities[] = {"Frankfurt", "Los Angeles", "Tokyo", "Amsterdam", "London",
                                             "Singapore", "New York", "Osaka"};
    static constexpr const char* tags[] = {"Premium", "CDN", "Reality", "Fast 10Gbps", "Streaming", "Backup"};
    static constexpr const char* providers[] = {"Hetzner", "Vultr", "OVH", "DigitalOcean", "Contabo"};
    std::mt19937 rng(20240611);
    // Each draw is its own statement: argument evaluation order would reorder them.
    const auto draw = [&](std::uint32_t n) { return rng() % n; };
    std::string out;
    for (int i = 0; i < count; ++i) {
        const char* flag = flags[draw(6)];
        const char* city = cities[draw(8)];
        const char* provider = providers[draw(5)];
        const char* tag = tags[draw(6)];
        const std::string name =
            percent_encode(cat(flag, " ", city, " | ", provider, " ", tag, " ", std::to_string(1000 + i)));
        std::string host;
        if (draw(2) == 0) {
            const std::string a = std::to_string(draw(256));
            host = cat("203.0.", a, ".", std::to_string(draw(256)));
        } else {
            host = cat("n", std::to_string(i), ".edge", std::to_string(draw(90)), ".net");
        }
        const std::string port = std::to_string(443 + draw(3) * 1000);
        std::uint32_t words[5];
        for (auto& w : words) w = static_cast<std::uint32_t>(rng());
        char id[40];
        std::snprintf(id, sizeof id, "%08x-%04x-4%03x-a%03x-%04x%08x", words[0], words[1] & 0xFFFF,
                      words[2] & 0xFFF, words[3] & 0xFFF, words[1] >> 16, words[4]);
        const std::string_view uuid = id;
        switch (i % 4) {
            case 0:
                out += cat("vless://", uuid, "@", host, ":", port,
                           "?security=tls&sni=cdn.example&type=ws&path=%2Fws#", name);
                break;
            case 1:
                out += cat("vless://", uuid, "@", host, ":", port,
                           "?security=reality&sni=www.example&flow=xtls-rprx-vision#", name);
                break;
            case 2:
                out += cat("trojan://", uuid.substr(0, 13), "@", host, ":", port, "?sni=", host, "#", name);
                break;
            default:
                out += cat("ss://", quillon::encode_base64(cat("aes-256-gcm:", uuid.substr(0, 13)), false, true), "@", host, ":", port, "#",
                           name);
                break;
        }
        out += '\n';
    }
    return out;
}

void run(benchmark::State& state, const std::string& body, int links) {
    std::size_t parsed = 0;
    // The body is built before this loop and stays out of the timing, but freeing each iteration's
    // server list is included.
    for (auto _ : state) {
        auto servers = quillon::parse_server_list(body);
        parsed = servers.size();
        benchmark::DoNotOptimize(servers.data());
    }
    // Without this check a parser that dropped links would merely look faster. It sees the count
    // from the last iteration.
    if (parsed != static_cast<std::size_t>(links)) state.SkipWithError("not every link parsed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
    // The rate flag scales links by the iterations and divides by the time, and the inversion
    // turns that into seconds per link: 400 links in 200 us show as 0.5 us.
    state.counters["per_link"] =
        benchmark::Counter(links, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseSubscriptionBase64(benchmark::State& state) {
    const int links = static_cast<int>(state.range(0));
    run(state, quillon::encode_base64(make_links(links), false, true), links);
}

// The same links without the base64 layer: the difference is what decoding costs.
void BM_ParseSubscriptionPlain(benchmark::State& state) {
    const int links = static_cast<int>(state.range(0));
    run(state, make_links(links), links);
}

// Parsing that scales linearly shows about the same per_link for both sizes. The plain run has
// only the 400 size, so compare it with that row.
BENCHMARK(BM_ParseSubscriptionBase64)->Arg(400)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSubscriptionPlain)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
