#include "freed_memory_probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quillon::testing {
namespace {

// Fixed storage: operator delete must not allocate.
struct Needle {
    unsigned char bytes[64];
    std::size_t size = 0;
};
Needle g_needles[8];
std::size_t g_needle_count = 0;
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_hits{0};
std::atomic<std::size_t> g_blocks{0};

void look_into(void* p) {
    if (p == nullptr || !g_armed.load(std::memory_order_acquire)) return;
    const std::size_t size = malloc_usable_size(p);
    g_blocks.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < g_needle_count; ++i) {
        if (memmem(p, size, g_needles[i].bytes, g_needles[i].size) != nullptr) {
            g_hits.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    look_into(p);
    std::free(p);
}

}  // namespace

FreedMemoryProbe::FreedMemoryProbe(std::initializer_list<std::span<const std::byte>> needles) {
    g_needle_count = 0;
    for (const auto& n : needles) {
        if (g_needle_count == std::size(g_needles) || n.size() > sizeof g_needles[0].bytes || n.empty()) std::abort();
        std::memcpy(g_needles[g_needle_count].bytes, n.data(), n.size());
        g_needles[g_needle_count++].size = n.size();
    }
    g_hits = 0;
    g_blocks = 0;
    g_armed.store(true, std::memory_order_release);
}

FreedMemoryProbe::~FreedMemoryProbe() { g_armed.store(false, std::memory_order_release); }

std::size_t FreedMemoryProbe::hits() const { return g_hits.load(); }
std::size_t FreedMemoryProbe::blocks() const { return g_blocks.load(); }

}  // namespace quillon::testing

// Every form the standard library's own versions would otherwise serve; the nothrow and
// array forms of libstdc++ call these.
void* operator new(std::size_t size) { return quillon::testing::allocate(size); }
void* operator new[](std::size_t size) { return quillon::testing::allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return quillon::testing::allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return quillon::testing::allocate_aligned(size, align); }
void operator delete(void* p) noexcept { quillon::testing::release(p); }
void operator delete[](void* p) noexcept { quillon::testing::release(p); }
void operator delete(void* p, std::size_t) noexcept { quillon::testing::release(p); }
void operator delete[](void* p, std::size_t) noexcept { quillon::testing::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { quillon::testing::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { quillon::testing::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { quillon::testing::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { quillon::testing::release(p); }
