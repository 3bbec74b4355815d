// Registry export files (.reg, "Windows Registry Editor Version 5.00" or
// "REGEDIT4"): the POSIX stand-in for the Windows registry.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zelk::platform {

// Looks up a value of a key under HKEY_LOCAL_MACHINE in the export file at
// filePath. valueName "" (or null) is the key's default value. Key and value
// names are compared without regard to case. Returns true and sets *length
// when the value exists and its bytes fit capacity; false otherwise, leaving
// nothing of the value in buffer. A missing or unreadable file holds no keys.
// The file is read afresh at every call, as a stream, in bounded memory.
bool readRegistryFileValue(const char* filePath, const char* keyName, const char* valueName,
                           unsigned char* buffer, uint32_t capacity, uint32_t* length);

// The same look-up on an open binary stream positioned at its start. A value
// that is found is read back by seeking, so the stream must be seekable
// (fmemopen streams are, which is how the fuzzer feeds it bytes).
bool readRegistryStreamValue(FILE* stream, const char* keyName, const char* valueName,
                             unsigned char* buffer, uint32_t capacity, uint32_t* length);

}  // namespace zelk::platform
