#pragma once
// The notify handler slot every host keeps: filled and emptied by the boot code, run by the
// main thread for each change notification.

#include <mutex>

#include "ui/window_host.h"

namespace quillon {

class NotifySlot {
public:
    void set(NotifyHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // The lock stays held while the handler runs, so a removal waits for a running handler.
    void run() {
        std::lock_guard lock(mutex_);
        if (handler_) handler_();
    }

private:
    std::mutex mutex_;
    NotifyHandler handler_;
};

}  // namespace quillon
