// Internal interface of the install path look-ups: the registry read they
// share and a reset of the once-per-process state for the tests.
#pragma once

#include <cstdint>

namespace zelk::install {

// Sizes of the install path and of one look-up's copy-name and key-name buffers.
constexpr uint32_t kInstallPathSize = 1024;
constexpr uint32_t kCopyNameSize = 1024;
constexpr uint32_t kKeyNameSize = 1024;

// The only root the look-ups use.
enum class RegistryRoot { LocalMachine };

// Reads a value as narrow text into buffer, at most capacity bytes, and
// replaces its last byte with a zero (a value of 0 bytes gives ""). False
// when the key or value is missing or the value does not fit, with nothing
// of the value left in buffer.
bool readRegistryString(RegistryRoot root, const char* keyName, const char* valueName,
                        char* buffer, uint32_t capacity);

// "SOFTWARE\\Ostrel\\ZELK\\InstalledCopies\\<copyName>\\GLOBAL_PROFILE" into a
// buffer of kKeyNameSize bytes; false when it does not fit.
bool composeCopyKeyName(const char* copyName, char* keyName);

// Tests only: makes the next tamInitZelk read the registry again. No other
// thread may be inside a look-up.
void resetInstallPathForTests();

}  // namespace zelk::install
