#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillon::peers {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-peers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::filesystem::path& log_file) {
    // Everything the child touches is prepared before fork: between fork and exec only
    // async-signal-safe calls are allowed (so execv of a full path, not execvp), and the
    // parent runs other threads.
    std::string program = find_program(argv.at(0));
    if (program.empty()) program = argv[0];
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = ::getpid();
    // Closed by the child's exec (or its end): until then the child is a copy of this
    // process, holding everything this process holds.
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        if (log_fd >= 0) {
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
        }
        // Nothing else of ours goes with it: a peer holding one of the test's sockets
        // would keep it open after the test closed it.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    ::close(exec_done[1]);
    char ignored = 0;
    while (::read(exec_done[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_done[0]);
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    if (pid < 0) throw std::runtime_error("fork failed");
    // Also from this side, so that a kill right after start reaches the group.
    ::setpgid(pid, pid);
    ChildProcess child;
    child.pid_ = pid;
    child.log_ = log_file;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), log_(std::move(other.log_)) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        log_ = std::move(other.log_);
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) reaped_ = true;
    return r == 0;
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    reaped_ = false;
}

std::string ChildProcess::log_tail(std::size_t max_bytes) const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    return all.size() > max_bytes ? all.substr(all.size() - max_bytes) : all;
}

int ChildProcess::wait() {
    if (pid_ <= 0 || reaped_) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log_file) {
    ChildProcess child = ChildProcess::start(argv, log_file);
    return child.wait();
}

std::string command_output(const std::string& shell_command) {
    std::string out;
    FILE* pipe = ::popen(shell_command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

bool have_program(const std::string& name) { return !find_program(name).empty(); }

std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
    std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> parent, name
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid ...": the name may hold spaces and brackets.
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t ppid = std::atoi(stat.c_str() + close + 4);
        all[std::atoi(name.c_str())] = {ppid, stat.substr(open + 1, close - open - 1)};
    }
    std::vector<std::pair<pid_t, std::string>> found;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const auto& [pid, info] : all) {
            if (info.first != parent) continue;
            found.emplace_back(pid, info.second);
            parents.push_back(pid);
        }
    }
    return found;
}

namespace {

int loopback_socket(std::uint16_t port, sockaddr_in& addr) {
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// "socket:[inode]" for every socket listening on TCP `port`, on any local address, as the
// kernel lists them in /proc/net/tcp and /proc/net/tcp6.
std::vector<std::string> listening_sockets(std::uint16_t port) {
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) found.push_back("socket:[" + inode + "]");
        }
    }
    return found;
}

// Removes from `sockets` those that process `pid` holds; whether it held any.
bool take_held(pid_t pid, std::vector<std::string>& sockets) {
    const std::size_t before = sockets.size();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec) std::erase(sockets, target.string());
    }
    return sockets.size() < before;
}

}  // namespace

std::vector<std::uint16_t> pick_free_ports(std::size_t count) {
    // All stay bound until the last is picked, so that the kernel cannot hand one out twice.
    std::vector<int> fds;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
        sockaddr_in addr{};
        int fd = loopback_socket(0, addr);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd >= 0) ::close(fd);
            break;
        }
        fds.push_back(fd);
        ports.push_back(ntohs(addr.sin_port));
    }
    for (int fd : fds) ::close(fd);
    if (ports.size() != count) throw std::runtime_error("bind to a free port failed");
    return ports;
}

std::uint16_t pick_free_port() { return pick_free_ports(1).front(); }

bool wait_for_listener(std::uint16_t port, ChildProcess& child, std::chrono::milliseconds limit) {
    ChildProcess* const children[] = {&child};
    return wait_for_listeners(port, children, limit);
}

bool wait_for_listeners(std::uint16_t port, std::span<ChildProcess* const> children, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    const auto all_running = [&children] {
        return std::all_of(children.begin(), children.end(), [](ChildProcess* c) { return c->running(); });
    };
    while (std::chrono::steady_clock::now() < until) {
        if (!all_running()) return false;
        sockaddr_in addr{};
        int fd = loopback_socket(port, addr);
        if (fd < 0) return false;
        const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        // A connection is not proof enough (and the listener table is costly to read with
        // many sockets open): another process may have taken the port after it was picked,
        // since tests run in parallel, and then the child cannot bind it and a connection
        // reaches the other process. Some servers (v2ray) listen with SO_REUSEPORT, so the
        // child and another process may both listen there, and the kernel would spread the
        // connections between them: every listener must be one of the children's. A connect
        // may also meet itself when nothing listens.
        auto sockets = accepted ? listening_sockets(port) : std::vector<std::string>{};
        if (!sockets.empty()) {
            bool each = true;
            for (ChildProcess* c : children) each = take_held(c->pid(), sockets) && each;
            if (!sockets.empty()) return false;
            if (each) return all_running();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ChildProcess start_listening_child(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
                                   std::uint16_t& port) {
    ChildProcess child;
    for (int attempt = 0; attempt < 3 && !child.running(); ++attempt) {
        port = pick_free_port();
        std::vector<std::string> full = argv;
        full.back() += std::to_string(port);
        child = ChildProcess::start(full, log_file);
        if (!wait_for_listener(port, child, std::chrono::seconds(5))) child.stop();
    }
    return child;
}

}  // namespace quillon::peers
