/*
 * Builds the frames a client sends and sorts the frames it receives. The append_mux functions
 * share one path: start_frame leaves room for the metadata length, end_metadata fills it in, and
 * append_data puts any payload behind it. On the receiving side begin_ and end_ mark the unread
 * bytes of one buffer: commit() moves end_ forward, advance() moves begin_ over heads and unwanted
 * data, and read_into() moves it over the data it copies. The caller commits one read before
 * asking for the next space(), which may move the bytes or switch buffers.
 */
#include "proto/mux_codec.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quillon {
namespace {

// Big-endian. Bits above the low 16 are dropped, so callers keep `v` at 65535 or less.
void put16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::size_t get16(const std::byte* p) {
    return std::to_integer<std::size_t>(p[0]) << 8 | std::to_integer<std::size_t>(p[1]);
}

// Metadata length, session, status, option: the part every frame has.
std::size_t start_frame(std::vector<std::uint8_t>& out, std::uint16_t session, MuxStatus status,
                        std::uint8_t option) {
    const std::size_t at = out.size();
    put16(out, 0);  // the length, once the metadata is complete
    put16(out, session);
    out.push_back(static_cast<std::uint8_t>(status));
    out.push_back(option);
    return at;
}

void end_metadata(std::vector<std::uint8_t>& out, std::size_t at) {
    // The length leaves out its own two bytes: an "end" frame is 6 bytes long, so 4 is stored.
    const std::size_t length = out.size() - at - 2;
    out[at] = static_cast<std::uint8_t>(length >> 8);
    out[at + 1] = static_cast<std::uint8_t>(length & 0xFF);
}

void append_data(std::vector<std::uint8_t>& out, std::span<const std::byte> data) {
    put16(out, data.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    out.insert(out.end(), p, p + data.size());
}

}  // namespace

Status append_mux_new(std::vector<std::uint8_t>& out, std::uint16_t session, const TargetAddress& target,
                      std::span<const std::byte> data) {
    if (data.size() > k_mux_max_data) return Error::other("mux: frame data above 65535 bytes");
    // Built apart from `out`, so that an address that cannot be encoded leaves no half frame
    // behind the bytes already there.
    std::vector<std::uint8_t> frame;
    const std::size_t at =
        start_frame(frame, session, MuxStatus::new_session, data.empty() ? 0 : k_mux_option_data);
    frame.push_back(k_mux_network_tcp);
    append_port(frame, target.port);
    if (Status s = append_address(frame, target, k_mux_address_types); !s) return s;
    end_metadata(frame, at);
    if (!data.empty()) append_data(frame, data);
    out.insert(out.end(), frame.begin(), frame.end());
    return {};
}

void append_mux_keep(std::vector<std::uint8_t>& out, std::uint16_t session, std::span<const std::byte> data) {
    const std::size_t at = start_frame(out, session, MuxStatus::keep, k_mux_option_data);
    end_metadata(out, at);
    // Clipping keeps the length field in step with the bytes: of 70000 offered, 65535 go out and
    // the rest stays with the caller.
    append_data(out, data.first(std::min(data.size(), k_mux_max_data)));
}

void append_mux_end(std::vector<std::uint8_t>& out, std::uint16_t session) {
    const std::size_t at = start_frame(out, session, MuxStatus::end, 0);
    end_metadata(out, at);
}

Result<std::optional<MuxFrameHead>> parse_mux_head(std::span<const std::byte> in) {
    if (in.size() < 2) return std::optional<MuxFrameHead>{};
    const std::size_t meta = get16(in.data());
    // Both limits are tested before waiting for the metadata, so a bad length fails at once. The
    // lower one, 4, covers session, status and option, which are read below without further size
    // checks.
    if (meta > k_mux_max_metadata) {
        return Error::invalid_data("mux: metadata length " + std::to_string(meta) + " above 512");
    }
    if (meta < 4) return Error::invalid_data("mux: metadata length " + std::to_string(meta) + " below 4");
    if (in.size() < 2 + meta) return std::optional<MuxFrameHead>{};
    MuxFrameHead head;
    head.session = static_cast<std::uint16_t>(get16(in.data() + 2));
    const auto status = std::to_integer<std::uint8_t>(in[4]);
    if (status < 1 || status > 4) {
        return Error::invalid_data("mux: unknown session status " + std::to_string(status));
    }
    head.status = static_cast<MuxStatus>(status);
    head.option = std::to_integer<std::uint8_t>(in[5]);
    head.head_size = 2 + meta;
    // With metadata length 4 the head is 6 bytes so far, the data length sits at offset 6, and
    // head_size becomes 8.
    if ((head.option & k_mux_option_data) != 0) {
        if (in.size() < head.head_size + 2) return std::optional<MuxFrameHead>{};
        head.data_length = get16(in.data() + head.head_size);
        head.head_size += 2;
    }
    return std::optional<MuxFrameHead>{head};
}

// ---- MuxReceiver ----

std::span<std::byte> MuxReceiver::space() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (base_ == small_) {
        if (!filled_small_ && end_ < small_size) {
            offered_ = small_size - end_;
            return {small_ + end_, offered_};
        }
        // Traffic outgrew the small buffer: what is left moves to the large one, which stays.
        if (!large_) large_ = std::make_unique_for_overwrite<std::byte[]>(capacity);
        std::memcpy(large_.get(), small_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        base_ = large_.get();
    }
    // capacity is 65536 + 516, so the move is due once end_ passes 516. data_left_ is a count and
    // not a position, so it stays right.
    if (capacity - end_ < read_size) {
        std::memmove(base_, base_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    offered_ = std::min(read_size, capacity - end_);
    return {base_ + end_, offered_};
}

void MuxReceiver::commit(std::size_t n) {
    n = std::min(n, room() - end_);
    if (base_ == small_ && n >= offered_) filled_small_ = true;
    end_ += n;
}

Status MuxReceiver::advance() {
    for (;;) {
        if (failed_) return *failed_;
        if (ended_) return {};
        // Skipped data may span reads: with 5000 bytes left and 2048 buffered, 2952 remain and the
        // function returns for more input. Data to deliver is left to read_into().
        if (data_left_ > 0) {
            if (deliver_) return {};
            const std::size_t skip = std::min(data_left_, end_ - begin_);
            begin_ += skip;
            data_left_ -= skip;
            if (data_left_ > 0) return {};
            continue;
        }
        auto parsed = parse_mux_head({base_ + begin_, end_ - begin_});
        if (!parsed) {
            failed_ = parsed.error();
            return *failed_;
        }
        // An incomplete head stays in the buffer and is parsed again from its start once more has
        // arrived.
        if (!*parsed) return {};
        const MuxFrameHead& head = **parsed;
        begin_ += head.head_size;
        const bool ours = head.session == session_;
        data_left_ = head.data_length;
        deliver_ = ours && head.status == MuxStatus::keep;
        if (ours && head.status == MuxStatus::end) {
            if ((head.option & k_mux_option_error) != 0) {
                failed_ = Error::other("mux: the server ended the session with an error");
                return *failed_;
            }
            ended_ = true;
            data_left_ = 0;
        }
    }
}

Status MuxReceiver::read_into(std::span<std::byte> out, std::size_t& written) {
    written = 0;
    while (written < out.size()) {
        // Runs before every copy, so one call can gather data from several frames.
        if (Status s = advance(); !s) {
            if (written > 0) return {};  // delivered first; the next call fails
            return s;
        }
        if (ended_ || !deliver_ || data_left_ == 0 || begin_ == end_) break;
        const std::size_t n = std::min({data_left_, end_ - begin_, out.size() - written});
        std::memcpy(out.data() + written, base_ + begin_, n);
        begin_ += n;
        data_left_ -= n;
        written += n;
    }
    return {};
}

bool MuxReceiver::ready() {
    // A failure counts as ready, since read_into() reports it without waiting.
    if (!advance()) return true;
    return ended_ || (deliver_ && data_left_ > 0 && begin_ < end_);
}

Status MuxReceiver::finish() const {
    if (failed_) return *failed_;
    if (!ended_) return Error::eof("mux: connection closed before the session ended");
    return {};
}

}  // namespace quillon
