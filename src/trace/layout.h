// The trace block's layout as the files hold it: its sizes, the atomic
// accessors of the fields threads share without a lock, and the byte order
// of unaligned record fields. Shared by the recorder and the readers.
#pragma once

#include <cstdint>
#include <cstring>

#include "zelktrace.h"

namespace zelk {

// ---- Sizes of the layout -------------------------------------------------

constexpr int32_t kHeaderSize = 308;
constexpr int32_t kBufferHeaderSize = 20;
constexpr int32_t kRecordHeaderSize = 32;
constexpr int32_t kRoutineEntrySize = 16;
constexpr int32_t kDefaultRoutineCapacity = 2048;
constexpr int32_t kDefaultBufferSize = 131072;  // 0x20000
constexpr int32_t kMinTokenAreaSize = 49152;    // 0xC000
constexpr int kThreadSlots = ZELK_THREAD_SLOTS;
static_assert(sizeof(STraceHeader) == kHeaderSize, "header size");
static_assert(sizeof(STraceBuffer) == kBufferHeaderSize, "buffer header size");
static_assert(sizeof(STraceRecord) == kRecordHeaderSize, "record header size");
static_assert(sizeof(STraceRoutine) == kRoutineEntrySize, "routine entry size");

// ---- Atomic access to fields read without a lock -------------------------
// The layout is fixed by the file format, so the fields stay plain integers
// and are accessed with the compiler's atomic built-ins where threads meet.

template <typename T>
inline T loadRelaxed(const T* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T>
inline T loadAcquire(const T* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T, typename V>
inline void storeRelaxed(T* p, V v) { __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELAXED); }
template <typename T, typename V>
inline void storeRelease(T* p, V v) { __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELEASE); }

// ---- Little-endian access to unaligned record bytes ----------------------

inline int32_t loadLE32(const void* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);  // host is little-endian (checked in zelktrace.h)
    return v;
}
inline void storeLE32(void* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace zelk
