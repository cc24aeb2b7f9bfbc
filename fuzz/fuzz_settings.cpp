#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto settings = quillon::parse_settings(text)) {
        // What we write must read back as the same settings.
        const auto again = quillon::parse_settings(quillon::serialize_settings(*settings));
        if (!again || !(*again == *settings)) __builtin_trap();
    }
    return 0;
}
