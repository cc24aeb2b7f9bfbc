// Which code of our libraries ran, for the coverage report (tools/coverage_report.py).
//
// g++ 12 gives the statements of a coroutine's body no line counts in gcov's data (they all
// land on the function's braces), yet its debug information places them right. So the coverage
// build also compiles the libraries with -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc at the start of every basic block, and this file keeps each distinct
// address it is called from. When the process ends, the addresses go to a file in
// $QUILLON_PC_TRACE_DIR: a line "@<path>" names a loaded file, and the lines after it are
// offsets into that file, which addr2line turns into source lines.
//
// The program leaves through _exit() (it never waits for its threads), which skips exit
// handlers: this file's _exit() writes the addresses and gcov's counts first.
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" void __gcov_dump(void) __attribute__((weak));

namespace {

// Open addressing over a table that is zero before any constructor runs, since instrumented
// code may run during other files' static initialisation. 2^22 slots hold ten times the
// distinct blocks of the largest test program.
constexpr unsigned k_slot_bits = 22;
constexpr std::size_t k_slots = std::size_t{1} << k_slot_bits;
constexpr std::size_t k_max_probes = 64;
std::atomic<std::uintptr_t> g_seen[k_slots];
std::atomic<bool> g_written{false};

// The loaded objects' code ranges: the program, and the GTK module where one is loaded.
struct LoadedObject {
    std::uintptr_t start = 0, end = 0, bias = 0;
    char path[PATH_MAX] = {};
};
constexpr std::size_t k_max_objects = 256;
LoadedObject g_objects[k_max_objects];
std::size_t g_object_count = 0;

int note_object(dl_phdr_info* info, std::size_t, void*) {
    if (g_object_count == k_max_objects) return 1;
    LoadedObject& object = g_objects[g_object_count++];
    object.bias = info->dlpi_addr;
    object.start = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t from = info->dlpi_addr + segment.p_vaddr;
        if (from < object.start) object.start = from;
        if (from + segment.p_memsz > object.end) object.end = from + segment.p_memsz;
    }
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        std::snprintf(object.path, sizeof object.path, "%s", info->dlpi_name);
    } else {  // the program itself
        const ssize_t length = readlink("/proc/self/exe", object.path, sizeof object.path - 1);
        object.path[length > 0 ? length : 0] = '\0';
    }
    return 0;
}

void write_trace() {
    const char* dir = std::getenv("QUILLON_PC_TRACE_DIR");
    if (dir == nullptr || g_written.exchange(true)) return;
    dl_iterate_phdr(note_object, nullptr);
    // A module loaded into the program has a table of its own: the table's address tells the
    // two files apart.
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/pcs.%ld.%zx", dir, static_cast<long>(getpid()),
                  reinterpret_cast<std::size_t>(&g_seen));
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) return;
    const LoadedObject* last = nullptr;
    for (const auto& slot : g_seen) {
        // One byte back from the return address: inside the call, so on the block's own line.
        const std::uintptr_t pc = slot.load(std::memory_order_relaxed) - 1;
        if (pc == UINTPTR_MAX) continue;
        if (last == nullptr || pc < last->start || pc >= last->end) {
            last = nullptr;
            for (std::size_t i = 0; i < g_object_count && last == nullptr; ++i)
                if (pc >= g_objects[i].start && pc < g_objects[i].end) last = &g_objects[i];
            if (last == nullptr) continue;
            std::fprintf(out, "@%s\n", last->path);
        }
        std::fprintf(out, "%zx\n", static_cast<std::size_t>(pc - last->bias));
    }
    std::fclose(out);
}

__attribute__((destructor)) void write_trace_at_exit() { write_trace(); }

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::size_t slot = static_cast<std::size_t>((pc * 0x9E3779B97F4A7C15ull) >> (64 - k_slot_bits));
    for (std::size_t probe = 0; probe < k_max_probes; ++probe, slot = (slot + 1) & (k_slots - 1)) {
        std::uintptr_t seen = g_seen[slot].load(std::memory_order_relaxed);
        if (seen == pc) return;
        if (seen == 0 && (g_seen[slot].compare_exchange_strong(seen, pc, std::memory_order_relaxed) || seen == pc))
            return;
    }
}

extern "C" void _exit(int status) {
    write_trace();
    if (__gcov_dump != nullptr) __gcov_dump();
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}
