#pragma once
// Looks into every heap block that the program gives back through operator delete while a
// FreedMemoryProbe is alive, for byte strings that must never be left behind there (keys, a
// password). Link freed_memory_probe.cpp, which replaces the global operator new and delete,
// into a test program of its own.

#include <cstddef>
#include <initializer_list>
#include <span>

namespace quillon::testing {

class FreedMemoryProbe {
public:
    // Up to 8 needles of up to 64 bytes each, copied; one probe at a time, on one thread.
    explicit FreedMemoryProbe(std::initializer_list<std::span<const std::byte>> needles);
    ~FreedMemoryProbe();
    FreedMemoryProbe(const FreedMemoryProbe&) = delete;
    FreedMemoryProbe& operator=(const FreedMemoryProbe&) = delete;

    // Freed blocks that held a needle, and blocks looked into, so far.
    std::size_t hits() const;
    std::size_t blocks() const;
};

}  // namespace quillon::testing
