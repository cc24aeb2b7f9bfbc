#include "stream/kernel_pipe.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cerrno>
#include <csignal>
#endif

namespace quillon {

#ifdef __linux__
std::size_t splice_once(int from, int to, std::size_t max, asio::error_code& ec) {
    const ssize_t n = ::splice(from, nullptr, to, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
        ec.assign(errno, asio::error::get_system_category());
        return 0;
    }
    if (n == 0) ec = asio::error::eof;
    return static_cast<std::size_t>(n);
}

std::unique_ptr<KernelPipe> KernelPipe::open() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return nullptr;
    std::unique_ptr<KernelPipe> pipe(new KernelPipe);
    if (::pipe2(pipe->ends_, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    return pipe;
}

KernelPipe::~KernelPipe() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    if (ends_[1] >= 0) ::close(ends_[1]);
}

bool KernelPipe::take(std::byte* into, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(ends_[0], into, n);
        if (got <= 0) return false;
        into += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}
#else
std::unique_ptr<KernelPipe> KernelPipe::open() { return nullptr; }
KernelPipe::~KernelPipe() = default;
bool KernelPipe::take(std::byte*, std::size_t) { return false; }
#endif

}  // namespace quillon
