/*
 * Loops over a stream's partial reads and writes until a whole buffer is done or a call fails, and
 * sorts leftover exceptions by type.
 */
#include "stream/stream.h"

#include "core/fatal.h"
#include "stream/deadline.h"

namespace quillon {

Task<Status> write_all(Stream& stream, ConstByteSpan buf) {
    while (!buf.empty()) {
        auto n = co_await stream.write(buf);
        if (!n) co_return n.take_error();
        // A non-empty write that takes nothing would loop here for ever.
        if (*n == 0) co_return Error::other("stream: write took no bytes");
        buf = buf.subspan(*n);
    }
    co_return Status{};
}

Task<Status> read_exact(Stream& stream, ByteSpan buf, const char* eof_text) {
    while (!buf.empty()) {
        auto n = co_await stream.read(buf);
        if (!n) co_return n.take_error();
        // If 3 of 5 bytes came before the end, the caller gets only this error, not the count.
        if (*n == 0) co_return Error::eof(eof_text);
        buf = buf.subspan(*n);
    }
    co_return Status{};
}

namespace detail {

void report_abandoned_failure(std::exception_ptr failure) noexcept {
    try {
        // Rethrowing reveals the type: InternalError is reported while still current, anything
        // else dropped, so nothing escapes noexcept.
        std::rethrow_exception(failure);
    } catch (const InternalError&) {
        report_current_exception();
    } catch (...) {
    }
}

}  // namespace detail

}  // namespace quillon
