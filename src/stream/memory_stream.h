#pragma once
// Two connected in-memory Streams, for testing stream layers without sockets. Each end can be
// made awkward the way real transports are: short reads, short writes, and a failure that
// starts at a chosen operation and sticks.

#include <cstddef>
#include <utility>

#include "stream/stream.h"

namespace quillon {

struct MemoryStreamOptions {
    // Most bytes one read delivers (0: as many as are buffered and fit).
    std::size_t max_read = 0;
    // Most bytes one write takes (0: all of them).
    std::size_t max_write = 0;
    // The 1-based count of read/write/flush/shutdown calls on this end at which calls start
    // failing with `fail_error` (0: never).
    std::size_t fail_at_op = 0;
    Error fail_error = Error::other("memory: injected failure");
};

struct MemoryStreamPair {
    StreamPtr a;
    StreamPtr b;
};

// Bytes written to one end are read from the other. shutdown() on an end gives the peer end
// of stream once the buffered bytes are read; destroying an end does the same and makes the
// peer's writes fail. Writes never block (the buffer is unbounded). Safe to use from several
// threads, with at most one read and one write in progress on each end.
MemoryStreamPair make_memory_stream_pair(asio::any_io_executor executor,
                                         MemoryStreamOptions a_options = {},
                                         MemoryStreamOptions b_options = {});

}  // namespace quillon
