// Start-up cost of the program beside a peer client started the same way in the same run:
// the time from starting quillon (headless, a fresh data folder, the built-in seed list) to
// its API answering "getState", and its resident memory once idle; the same for ss-local,
// timed to its local port accepting. Then, where Xvfb and the window module are at hand, the
// window's memory: the program opened on a virtual screen with the seed list, and once the
// window is up and the page has settled, the proportional set size (PSS, shared pages split
// among their users) of the program and of each WebKit process it started.
//
//   bench_start [--runs=N] [--idle-ms=M] [--window-runs=W] [--window-idle-ms=I]
//     N starts of each program (default 10); memory is read M ms after the start answered
//     (default 2000). W windowed starts (default 3, 0 for none), read I ms after the window
//     was mapped (default 4000). Other arguments are ignored.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

struct Sample {
    double start_ms = 0;
    double cpu_ms = 0;  // on-CPU time of all the child's threads until then
    double rss_mib = 0;
};

// The child's standard output comes back through a pipe; everything else is discarded.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // An empty value takes the variable away.
        for (const auto& [k, v] : env) {
            if (v.empty()) {
                ::unsetenv(k.c_str());
            } else {
                ::setenv(k.c_str(), v.c_str(), 1);
            }
        }
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

void end(Child& c) {
    ::kill(c.pid, SIGTERM);
    ::waitpid(c.pid, nullptr, 0);
    ::close(c.out);
}

double rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// The time every live thread of `pid` has run, from the scheduler's own count: a figure that
// a busy machine inflates far less than the wall-clock time.
double cpu_ms(pid_t pid) {
    std::error_code ec;
    double ns = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        if (in >> run) ns += run;
    }
    return ns / 1e6;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

// One "getState" exchange; true on a 200 answer.
bool get_state(std::uint16_t port, const std::string& token) {
    const int fd = connect_to(port);
    if (fd < 0) return false;
    const std::string request = "POST /api/getState?k=" + token +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply.rfind("HTTP/1.1 200 OK", 0) == 0;
}

// The figures of a child that has just become ready: time since t0 and CPU so far, then
// its resident memory after it has idled; the child is ended afterwards.
Sample sample_ready(Child& c, Clock::time_point t0, int idle_ms) {
    Sample s;
    s.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    s.cpu_ms = cpu_ms(c.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    s.rss_mib = rss_mib(c.pid);
    end(c);
    return s;
}

std::optional<Sample> start_quillon(const std::string& binary, int idle_ms) {
    peers::TempDir dir;
    const auto t0 = Clock::now();
    Child c = spawn({binary}, {{"APPDATA", dir.path().string()}, {"QUILLON_HEADLESS", "1"},
                               {"GSETTINGS_BACKEND", "memory"}});
    std::string out;
    static const std::regex address("http://127\\.0\\.0\\.1:([0-9]+)/\\?k=([0-9a-f]{32})");
    std::smatch m;
    char buf[1024];
    while (!std::regex_search(out, m, address)) {
        const ssize_t n = ::read(c.out, buf, sizeof buf);
        if (n <= 0) {
            end(c);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    while (!get_state(port, m[2])) {
        if (Clock::now() - t0 > std::chrono::seconds(10)) {
            end(c);
            return std::nullopt;
        }
    }
    return sample_ready(c, t0, idle_ms);
}

std::optional<Sample> start_ss_local(int idle_ms) {
    const std::vector<std::uint16_t> ports = peers::pick_free_ports(2);
    const std::uint16_t server_port = ports[0];
    const std::uint16_t local_port = ports[1];
    const auto t0 = Clock::now();
    Child c = spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-l",
                     std::to_string(local_port), "-k", "bench-password", "-m", "aes-256-gcm"},
                    {});
    for (;;) {
        if (const int fd = connect_to(local_port); fd >= 0) {
            ::close(fd);
            break;
        }
        if (Clock::now() - t0 > std::chrono::seconds(10)) {
            end(c);
            return std::nullopt;
        }
    }
    return sample_ready(c, t0, idle_ms);
}

// ---------------------------------------------------------------- the window's memory

double pss_mib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
    }
    return 0;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A virtual screen for one windowed start; Xvfb picks a free display and writes its number
// (to the pipe) once it takes clients.
struct Screen {
    Child server;
    std::string display;
    Screen() {
        server = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, {});
        std::string number;
        char ch = 0;
        while (::read(server.out, &ch, 1) == 1 && ch != '\n') number += ch;
        if (!number.empty()) display = ":" + number;
    }
    ~Screen() {
        if (server.pid > 0) end(server);
    }
};

using Figures = std::map<std::string, double>;  // process kind -> PSS in MiB

// One windowed start: the PSS of the program and its helpers once the window is up and the
// page has had `idle_ms` to load and settle.
std::optional<Figures> window_memory(const std::string& binary, int idle_ms) {
    Screen screen;
    if (screen.display.empty()) return std::nullopt;
    peers::TempDir dir;
    Child c = spawn({binary}, {{"APPDATA", dir.path().string()},
                               {"DISPLAY", screen.display},
                               {"QUILLON_HEADLESS", ""},
                               {"WAYLAND_DISPLAY", ""},
                               {"GSETTINGS_BACKEND", "memory"},
                               {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()}});
    const auto log = dir.path() / "Quillon" / "log.txt";
    const auto t0 = Clock::now();
    bool mapped = false;
    while (!mapped && Clock::now() - t0 < std::chrono::seconds(30)) {
        if (read_all(log).find("] webview ready (") != std::string::npos) {
            mapped = peers::command_output("xwininfo -display " + screen.display + " -name Quillon 2>/dev/null")
                         .find("IsViewable") != std::string::npos;
        }
        if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!mapped) {
        end(c);
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    Figures f;
    f["quillon"] = pss_mib(c.pid);
    const auto helpers = peers::descendants(c.pid);
    for (const auto& [pid, name] : helpers) {
        const std::string kind = name.rfind("WebKitWebProces", 0) == 0       ? "web process"
                                 : name.rfind("WebKitNetworkPr", 0) == 0   ? "network process"
                                 : name.rfind("WebKitGPUProces", 0) == 0   ? "GPU process"
                                                                           : "other (" + name + ")";
        f[kind] += pss_mib(pid);
    }
    end(c);
    // Helpers still alive would share their pages with the next run's and halve its figures.
    for (int i = 0; i < 100; ++i) {
        const bool left = std::any_of(helpers.begin(), helpers.end(), [](const auto& h) {
            return std::filesystem::exists("/proc/" + std::to_string(h.first));
        });
        if (!left) break;
        if (i == 50) {
            for (const auto& h : helpers) ::kill(h.first, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    int idle_ms = 2000;
    int window_runs = 3;
    int window_idle_ms = 4000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--window-runs=", 14) == 0) window_runs = std::max(0, std::atoi(argv[i] + 14));
        if (std::strncmp(argv[i], "--window-idle-ms=", 17) == 0) window_idle_ms = std::max(0, std::atoi(argv[i] + 17));
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
        if (std::strncmp(argv[i], "--idle-ms=", 10) == 0) idle_ms = std::max(0, std::atoi(argv[i] + 10));
    }
    struct Row {
        const char* name;
        std::vector<double> start, cpu, rss;
    };
    Row quillon{"quillon (headless, start to getState answered)", {}, {}, {}};
    Row ss{"ss-local (start to local port accepting)", {}, {}, {}};
    const bool have_ss = peers::have_program("ss-local");
    for (int i = 0; i < runs; ++i) {
        if (auto s = start_quillon(QUILLON_BINARY, idle_ms)) {
            quillon.start.push_back(s->start_ms);
            quillon.cpu.push_back(s->cpu_ms);
            quillon.rss.push_back(s->rss_mib);
        }
        if (!have_ss) continue;
        if (auto s = start_ss_local(idle_ms)) {
            ss.start.push_back(s->start_ms);
            ss.cpu.push_back(s->cpu_ms);
            ss.rss.push_back(s->rss_mib);
        }
    }
    if (quillon.start.empty()) {
        std::fprintf(stderr, "bench_start: quillon never answered\n");
        return 1;
    }
    std::printf("%-50s %8s %8s %8s %10s\n", "", "median", "min", "CPU", "idle RSS");
    for (const Row* r : {&quillon, &ss}) {
        if (r->start.empty()) continue;
        std::printf("%-50s %6.1fms %6.1fms %6.1fms %7.1fMiB\n", r->name, median(r->start),
                    *std::min_element(r->start.begin(), r->start.end()), median(r->cpu), median(r->rss));
    }
    if (!ss.start.empty()) {
        std::printf("quillon / ss-local: start %.1fx, CPU to start %.1fx, idle RSS %.1fx"
                    "  (goal for quillon: <= 30 ms, <= 10 MiB)\n",
                    median(quillon.start) / median(ss.start), median(quillon.cpu) / median(ss.cpu),
                    median(quillon.rss) / median(ss.rss));
    }

    if (window_runs == 0) return 0;
    if (!peers::have_program("Xvfb") || !peers::have_program("xwininfo")) {
        std::printf("window memory: skipped (needs Xvfb and xwininfo)\n");
        return 0;
    }
    std::map<std::string, std::vector<double>> pss;
    std::vector<double> totals;
    for (int i = 0; i < window_runs; ++i) {
        const auto f = window_memory(QUILLON_BINARY, window_idle_ms);
        if (!f) continue;
        double total = 0;
        for (const auto& [kind, mib] : *f) {
            pss[kind].push_back(mib);
            total += mib;
        }
        totals.push_back(total);
    }
    if (totals.empty()) {
        std::fprintf(stderr, "bench_start: the window never came up\n");
        return 1;
    }
    std::printf("\nwindow on Xvfb, seed list, %d ms after the window was mapped (%zu runs)\n", window_idle_ms,
                totals.size());
    std::printf("%-50s %8s %8s %8s\n", "PSS", "median", "min", "max");
    for (const auto& [kind, v] : pss) {
        std::printf("%-50s %5.1fMiB %5.1fMiB %5.1fMiB\n", kind.c_str(), median(v), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
    }
    std::printf("%-50s %5.1fMiB %5.1fMiB %5.1fMiB  (goal: <= 150 MiB)\n", "total", median(totals),
                *std::min_element(totals.begin(), totals.end()), *std::max_element(totals.begin(), totals.end()));
    return 0;
}
