// Registry export files (.reg, "Windows Registry Editor Version 5.00" or
// "REGEDIT4"): the POSIX stand-in for the Windows registry.
#pragma once

#include <cstdint>

namespace zelk::platform {

// Looks up a value of a key under HKEY_LOCAL_MACHINE in the export file at
// filePath. valueName "" is the key's default value. Key and value names are
// compared without regard to case. Returns true and sets *length when the
// value exists and its bytes fit capacity; false otherwise, leaving nothing
// of the value in buffer. A missing or unreadable file holds no keys.
bool readRegistryFileValue(const char* filePath, const char* keyName, const char* valueName,
                           unsigned char* buffer, uint32_t capacity, uint32_t* length);

}  // namespace zelk::platform
