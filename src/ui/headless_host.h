#pragma once
// The window host without a window, for machines without a display: the boot code prints
// the page address instead, message boxes go to standard error, and SIGINT or SIGTERM end
// the loop the way the close button ends the window's. Change notifications travel to the
// main thread through a pipe the loop waits on; the signal handlers write into the same
// pipe, which is all a handler may safely do.

#include "ui/notify_slot.h"
#include "ui/window_host.h"

namespace quillon {

class HeadlessHost final : public WindowHost {
public:
    // Takes over SIGINT and SIGTERM for the life of the host.
    HeadlessHost();
    ~HeadlessHost() override;
    HeadlessHost(const HeadlessHost&) = delete;
    HeadlessHost& operator=(const HeadlessHost&) = delete;

    bool headless() const override { return true; }
    bool prepare_main_thread() override { return true; }
    std::string_view runtime_name() const override { return "headless"; }
    std::optional<std::string> probe_runtime() override { return std::string("none"); }
    void show_missing_runtime() override {}
    std::string ready_label(std::string_view) const override { return "headless"; }
    Status create_window() override { return {}; }
    bool setup_browser(std::uint16_t, std::string_view) override { return true; }
    void show() override {}
    void run_loop() override;
    void close_browser() override {}
    void post_change() override;
    void set_notify_handler(NotifyHandler handler) override { slot_.set(std::move(handler)); }
    MessageBoxPresenter message_box_presenter() const override;

    // What the close button would do: the loop ends after the notifications posted before.
    void request_close();

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    NotifySlot slot_;
};

}  // namespace quillon
