// Reading a file that another process writes through its own mapping and
// may shrink while it is read (the watch's view of a live file).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::platform {

// Copies size bytes out of a read-only mapping (mapFileReadOnly). Another
// process may truncate the file under the mapping: where the system then
// faults the access (SIGBUS on POSIX), the copy stops and false is returned
// instead of the process dying of it; the bytes copied are then not to be
// used. True when every byte was copied.
bool copyFromMapping(void* to, const void* from, size_t size);

// A 32-bit word of such a mapping, loaded in one access with acquire order
// (atomically when it is aligned; an unaligned word is followed by an
// acquire fence). False, with *value 0, when the word is no longer backed by
// the file.
bool loadFromMapping32(const void* from, uint32_t* value);

}  // namespace zelk::platform
