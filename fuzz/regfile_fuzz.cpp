// Fuzz target for the registry export file reader: any bytes, read as a
// .reg file, for a few keys and values of the install path layout. Besides
// memory safety it checks the reader's contract: nothing is written past the
// capacity, a found value fits, and the same value is found (or not) the
// same way at a capacity of exactly its size and refused one byte below.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/regfile.h"

namespace {

constexpr unsigned char kFill = 0xAA;
constexpr uint32_t kLargeCapacity = 4096;
constexpr size_t kGuard = 16;

struct Wanted {
    const char* key;
    const char* value;
};

constexpr Wanted kWanted[] = {
    {"SOFTWARE\\Ostrel\\ZELK\\InstalledCopies", ""},
    {"SOFTWARE\\Ostrel\\ZELK\\InstalledCopies", "9.0.0.DEF.2"},
    {"SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE", "ZELKPATH"},
    {"SOFTWARE\\Ostrel\\ZELK\\InstalledCopies\\A\\GLOBAL_PROFILE", "ZELKPATH"},
    {"SOFTWARE\\A", "a"},
};

bool lookUp(const uint8_t* data, size_t size, const Wanted& w, std::vector<unsigned char>& buffer,
            uint32_t capacity, uint32_t* length) {
    buffer.assign(capacity + kGuard, kFill);
    // fmemopen needs a writable buffer of at least one byte.
    std::vector<char> bytes(data, data + size);
    bytes.push_back('\0');
    FILE* stream = fmemopen(bytes.data(), size == 0 ? 1 : size, "rb");
    if (stream == nullptr) std::abort();
    if (size == 0) std::fgetc(stream);  // leave it empty
    bool found = zelk::platform::readRegistryStreamValue(stream, w.key, w.value, buffer.data(),
                                                         capacity, length);
    std::fclose(stream);
    for (size_t i = capacity; i < buffer.size(); ++i)
        if (buffer[i] != kFill) std::abort();  // wrote past the capacity
    if (found && *length > capacity) std::abort();
    if (!found)
        for (size_t i = 0; i < capacity; ++i)
            if (buffer[i] != kFill && buffer[i] != 0) std::abort();  // part of a value left
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> large, exact, small;
    for (const Wanted& w : kWanted) {
        uint32_t length = 0;
        if (!lookUp(data, size, w, large, kLargeCapacity, &length)) continue;
        uint32_t exactLength = 0;
        if (!lookUp(data, size, w, exact, length, &exactLength)) std::abort();
        if (exactLength != length || std::memcmp(large.data(), exact.data(), length) != 0) std::abort();
        uint32_t ignored = 0;
        if (length > 0 && lookUp(data, size, w, small, length - 1, &ignored)) std::abort();
    }
    return 0;
}
