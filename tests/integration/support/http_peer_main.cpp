// quillon_http_peer PORT: our HTTP test peer on 127.0.0.1:PORT, until killed.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>

#include "support/http_peer.h"

// Serves on the port given as the one argument, in this thread; the range is checked before the
// narrowing cast, since 65536 would become 0, and usage errors return 2, exceptions 1.
int main(int argc, char** argv) {
    unsigned port = 0;
    if (argc != 2 || std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port).ec != std::errc() ||
        port == 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    try {
        return quillon::peers::run_http_peer(static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "http peer: %s\n", e.what());
        return 1;
    }
}
