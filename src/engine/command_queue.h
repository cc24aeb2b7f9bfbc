#pragma once
// The engine's command queue: unbounded, any number of senders, one receiver. Sending never
// blocks; it fails only once the receiver is gone. The receiver sees the queue closed when
// every sender has been dropped and nothing is left in it.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/engine_shared.h"

namespace quillon {

namespace detail {
struct CommandChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<EngineCommand> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

class CommandSender {
public:
    CommandSender() = default;
    CommandSender(const CommandSender& other);
    CommandSender& operator=(const CommandSender& other);
    CommandSender(CommandSender&& other) noexcept = default;
    CommandSender& operator=(CommandSender&& other) noexcept;
    ~CommandSender();

    // False when the receiver is gone (the engine loop has ended) or this sender is empty.
    bool send(EngineCommand command) const;

private:
    friend struct CommandQueue;
    explicit CommandSender(std::shared_ptr<detail::CommandChannel> channel);
    void release();

    std::shared_ptr<detail::CommandChannel> channel_;
};

class CommandReceiver {
public:
    CommandReceiver() = default;
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&& other) noexcept;
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;
    ~CommandReceiver();

    // Blocks until a command arrives; nothing once the queue is closed.
    std::optional<EngineCommand> receive();

private:
    friend struct CommandQueue;
    explicit CommandReceiver(std::shared_ptr<detail::CommandChannel> channel)
        : channel_(std::move(channel)) {}
    void release();

    std::shared_ptr<detail::CommandChannel> channel_;
};

struct CommandQueue {
    CommandSender sender;
    CommandReceiver receiver;

    static CommandQueue create();
};

}  // namespace quillon
