// Fuzzes the configuration string (the value of ZELKQUARNTRACE): the item
// splitter, the number reader and the settings parser, in memory. Besides
// memory safety it checks their contracts: the directory points into the
// parsed text, no mask is left 0, and every item's number reads as atol
// reads it, saturated at the 32-bit limits.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

int32_t referenceNumber(const char* text) {
    errno = 0;
    const long long n = strtoll(text, nullptr, 10);  // saturates at the 64-bit limits
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The variable's value is a C string: it ends at the first zero byte.
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    std::vector<char> items = text;
    char* cursor = items.data();
    char* key;
    char* value;
    while (zelk::nextConfigItem(&cursor, &key, &value)) {
        if (key < items.data() || key >= items.data() + items.size()) std::abort();
        if (value != nullptr && zelk::parseConfigNumber(value) != referenceNumber(value)) std::abort();
    }

    zelk::ConfigSettings settings = zelk::defaultSettings();
    zelk::parseConfigText(text.data(), &settings);
    if (settings.componentMask == 0 || settings.typeMask == 0) std::abort();
    if (settings.directory != nullptr &&
        (settings.directory < text.data() || settings.directory >= text.data() + text.size()))
        std::abort();
    return 0;
}
