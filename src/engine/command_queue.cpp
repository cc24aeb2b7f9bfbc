/*
 * Senders and the receiver share one channel, whose mutex guards the items, the sender count and
 * the receiver flag. Each non-empty sender holds one count; the last to go wakes the receiver,
 * which drains what is left and then reports the end. A receiver that goes away clears the flag,
 * and from then on send fails.
 */
#include "engine/command_queue.h"

namespace quillon {

CommandSender::CommandSender(std::shared_ptr<detail::CommandChannel> channel)
    : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : channel_(other.channel_) {
    if (channel_) {
        std::lock_guard lock(channel_->mutex);
        ++channel_->senders;
    }
}

CommandSender& CommandSender::operator=(const CommandSender& other) {
    // The temporary takes its count before the old one is given up, so the count cannot touch zero
    // when both share a channel.
    if (this != &other) *this = CommandSender(other);
    return *this;
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        release();
        // The count moves along with the pointer; `other` is left empty and its destructor
        // releases nothing.
        channel_ = std::move(other.channel_);
    }
    return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() {
    if (!channel_) return;
    bool last;
    {
        std::lock_guard lock(channel_->mutex);
        last = --channel_->senders == 0;
    }
    // Without this wake-up a receiver waiting on an empty queue would never notice the closing.
    if (last) channel_->ready.notify_all();
    channel_.reset();
}

bool CommandSender::send(EngineCommand command) const {
    if (!channel_) return false;
    {
        std::lock_guard lock(channel_->mutex);
        if (!channel_->receiver_alive) return false;
        channel_->items.push_back(std::move(command));
    }
    channel_->ready.notify_one();
    return true;
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

CommandReceiver::~CommandReceiver() { release(); }

void CommandReceiver::release() {
    if (!channel_) return;
    // Declared outside the lock, so the leftover commands are destroyed after the mutex is free.
    std::deque<EngineCommand> dropped;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->receiver_alive = false;
        dropped.swap(channel_->items);
    }
    channel_.reset();
}

std::optional<EngineCommand> CommandReceiver::receive() {
    if (!channel_) return std::nullopt;
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait(lock, [&] { return !channel_->items.empty() || channel_->senders == 0; });
    // Items are looked at before the closing counts, so commands queued by a sender already gone
    // still arrive.
    if (channel_->items.empty()) return std::nullopt;
    EngineCommand command = std::move(channel_->items.front());
    channel_->items.pop_front();
    return command;
}

CommandQueue CommandQueue::create() {
    auto channel = std::make_shared<detail::CommandChannel>();
    // The sender returned here counts too: the queue closes only when it and all its copies are
    // gone.
    return CommandQueue{CommandSender(channel), CommandReceiver(channel)};
}

}  // namespace quillon
