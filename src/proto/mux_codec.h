#pragma once
// Mux.Cool, the session framing v2ray runs inside one transport connection, without I/O:
// the frames a client sends for one session, and a receiver that picks that session's data
// out of what the server sends.
//
// Every frame is metadata, then data when its option says so:
//
//   | metadata length | 2 | big-endian, what follows up to the data; at most 512      |
//   | session id      | 2 | big-endian                                                |
//   | status          | 1 | 1 new, 2 keep, 3 end, 4 keep-alive                        |
//   | option          | 1 | 0x01 data follows, 0x02 the session ended in an error     |
//   | network         | 1 | "new" only: 1 TCP, 2 UDP                                  |
//   | port            | 2 | "new" only, big-endian                                    |
//   | address         | n | "new" only: 1 + IPv4, 2 + length byte + name, 3 + IPv6    |
//   | data length     | 2 | with option 0x01: big-endian                              |
//   | data            | n |                                                           |
//
// A client opens its session with "new" (naming the destination), sends the rest as
// "keep" and ends its direction with "end"; the server answers with "keep" frames and an
// "end", and may send "keep-alive" frames, whose data means nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "proto/target_address.h"

namespace quillon {

enum class MuxStatus : std::uint8_t { new_session = 1, keep = 2, end = 3, keep_alive = 4 };

inline constexpr std::uint8_t k_mux_option_data = 0x01;
inline constexpr std::uint8_t k_mux_option_error = 0x02;
inline constexpr std::uint8_t k_mux_network_tcp = 0x01;
// The address block's type bytes (VLESS numbers them the same way).
inline constexpr AddressTypeBytes k_mux_address_types{0x01, 0x02, 0x03};
// The receiving side refuses longer metadata.
inline constexpr std::size_t k_mux_max_metadata = 512;
// Data of one frame: the length field's limit.
inline constexpr std::size_t k_mux_max_data = 0xFFFF;

// The session's first frame, for a TCP destination, with `data` (none: metadata only).
// Fails only for a target the address block cannot carry.
Status append_mux_new(std::vector<std::uint8_t>& out, std::uint16_t session, const TargetAddress& target,
                      std::span<const std::byte> data);
// A later frame with data; `data` holds at most k_mux_max_data bytes.
void append_mux_keep(std::vector<std::uint8_t>& out, std::uint16_t session, std::span<const std::byte> data);
// The end of this side of the session.
void append_mux_end(std::vector<std::uint8_t>& out, std::uint16_t session);

// One frame's head, as read: the metadata and, when data follows, its length.
struct MuxFrameHead {
    std::uint16_t session = 0;
    MuxStatus status = MuxStatus::keep;
    std::uint8_t option = 0;
    std::size_t head_size = 0;    // bytes up to the first data byte
    std::size_t data_length = 0;  // 0 without data
};

// Reads the head at the start of `in`: nothing while it is incomplete, an error when it is
// malformed (metadata too long or too short, an unknown status).
Result<std::optional<MuxFrameHead>> parse_mux_head(std::span<const std::byte> in);

// The receiving side of one client session. The caller reads from the transport into
// space(), commits what arrived, and has read_into() deliver the session's data; frames of
// other sessions and keep-alive frames are skipped. Errors are final.
class MuxReceiver {
public:
    static constexpr std::size_t read_size = 65536;
    // Until a read fills this much, reads land in a small buffer inside the receiver: a
    // tunnel that only sees small messages, or sits idle, never makes the large one resident.
    static constexpr std::size_t small_size = 2048;

    explicit MuxReceiver(std::uint16_t session) : session_(session) {}
    MuxReceiver(const MuxReceiver&) = delete;  // base_ may point into the receiver itself
    MuxReceiver& operator=(const MuxReceiver&) = delete;

    std::span<std::byte> space();
    void commit(std::size_t n);

    // Copies the session's buffered data into `out`; `written` counts it. After the server's
    // "end" of the session, ended() is true and nothing more comes.
    Status read_into(std::span<std::byte> out, std::size_t& written);
    bool ended() const { return ended_; }

    // Whether read_into() would deliver data, end or fail without more input.
    bool ready();

    // For the end of the transport's input: an error unless the session ended first.
    Status finish() const;

private:
    // Takes complete heads and skipped data until the session's data or more input is next.
    Status advance();

    // When space() is asked for, what is left is at most one incomplete head, which fits the
    // small buffer as well.
    static constexpr std::size_t capacity = read_size + 2 + k_mux_max_metadata + 2;
    static_assert(small_size > 2 + k_mux_max_metadata + 2);

    std::size_t room() const { return base_ == small_ ? small_size : capacity; }

    std::uint16_t session_;
    std::unique_ptr<std::byte[]> large_;  // once reads need it
    std::byte* base_ = small_;            // small_ or large_
    bool filled_small_ = false;           // a read filled what it was offered of small_
    std::size_t offered_ = 0;             // size of the last space()
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t data_left_ = 0;  // of the current frame's data
    bool deliver_ = false;       // the current data is the session's
    bool ended_ = false;
    std::optional<Error> failed_;
    std::byte small_[small_size];  // left uninitialised: reads fill it
};

}  // namespace quillon
