/*
 * Routes error boxes through one replaceable function pointer, held in an atomic so that one
 * thread may swap it while another shows a box.
 */
#include "core/message_box.h"

#include <atomic>
#include <cstdio>

namespace quillon {

namespace {

void print_to_stderr(std::string_view title, std::string_view text) {
    // A string_view need not end in NUL, so the lengths are passed explicitly.
    std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

std::atomic<MessageBoxPresenter> g_presenter{&print_to_stderr};

}  // namespace

void set_message_box_presenter(MessageBoxPresenter presenter) {
    // Null restores standard error, so the stored pointer can be called without a check.
    g_presenter.store(presenter ? presenter : &print_to_stderr);
}

void show_error_box(std::string_view title, std::string_view text) { g_presenter.load()(title, text); }

}  // namespace quillon
