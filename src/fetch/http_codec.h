#pragma once
// The byte-level half of a source download: the URL split, the request text and the
// response parsing. No I/O, so the fuzzers can take it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillon {

struct SourceUrl {
    std::string host;          // as written in the URL, without the port
    std::uint16_t port = 443;
    std::string path = "/";    // from the first "/" after the authority, query included
};

// Nothing unless the URL begins with "https://" (exact case). The authority is split at its
// last ":"; a port that is not a decimal number up to 65535 means 443.
std::optional<SourceUrl> split_source_url(std::string_view url);

// The whole request, sent in one piece.
std::string source_request(const SourceUrl& target);

// A response's body, and what the response itself tells of whether all of it came.
struct ResponseBody {
    std::string bytes;
    // Empty, or why the body is known to have stopped short: chunks without the last,
    // zero-size one ("no last chunk"), or fewer bytes than Content-Length announces
    // ("{n} of {length} bytes"). A body that simply runs to the end of the connection cannot
    // tell; the connection's own end must.
    std::string cut;
    // The response marks where its body ends (chunked, or a Content-Length): only a body
    // that runs to the end of the connection needs the connection's own end to be sure.
    bool framed = false;
};

// The body of a response, complete or cut off: every byte after the head, or the chunks
// decoded when the head announces chunked transfer coding. The status line is not
// examined. Fails with "bad http response" when there is no complete head.
Result<ResponseBody> http_response_body(std::string_view response);

struct ChunkedBody {
    std::string bytes;
    bool last_chunk = false;  // the body ended at a size of 0 (or an empty one)
};

// Decodes chunks from the first body byte for as long as they read sensibly; whatever
// follows a missing line end, an empty, zero or unparsable size is dropped.
//
//   size[;ext] CRLF | size bytes (fewer at the end of the input) | 2 bytes skipped | ...
ChunkedBody decode_chunked_body(std::string_view body);

}  // namespace quillon
