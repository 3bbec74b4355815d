// The address-to-routine-id map of function tracing.
#include <cstdlib>

#include "functions/functions.h"

namespace zelk::functions {
namespace {

// Bounds the table at 2^22 slots (64 MiB on 64-bit hosts).
constexpr unsigned kMaxSlotBits = 22;

}  // namespace

bool AddressMap::init(size_t entryLimit) {
    unsigned bits = 4;
    while (bits < kMaxSlotBits && (size_t{1} << bits) < 2 * entryLimit) ++bits;
    const size_t slotCount = size_t{1} << bits;
    auto* slots = static_cast<Slot*>(calloc(slotCount, sizeof(Slot)));
    if (slots == nullptr) {
        __atomic_store_n(&full_, true, __ATOMIC_RELEASE);
        return false;
    }
    mask_ = slotCount - 1;
    shift_ = 64 - bits;
    count_ = 0;
    limit_ = slotCount / 2;  // at most half full, so every probe ends soon at an empty slot
    full_ = false;
    // Published last: a reader that sees the table sees its geometry.
    __atomic_store_n(&slots_, slots, __ATOMIC_RELEASE);
    return true;
}

void AddressMap::release() {
    free(slots_);
    *this = AddressMap{};
}

size_t AddressMap::slotOf(uintptr_t address) const {
    // Fibonacci hashing: functions lie at nearby, aligned addresses, and the
    // multiply spreads their low bits over the high ones taken here.
    return static_cast<size_t>((static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> shift_);
}

int32_t AddressMap::find(uintptr_t address, int32_t* line) const {
    const Slot* slots = __atomic_load_n(&slots_, __ATOMIC_ACQUIRE);
    if (slots == nullptr) return 0;
    for (size_t i = slotOf(address);; i = (i + 1) & mask_) {
        // Acquire pairs with insert's release: the value is written before
        // the address that makes the slot visible.
        const uintptr_t key = __atomic_load_n(&slots[i].address, __ATOMIC_ACQUIRE);
        if (key == address) {
            if (line != nullptr) *line = __atomic_load_n(&slots[i].line, __ATOMIC_RELAXED);
            return __atomic_load_n(&slots[i].value, __ATOMIC_RELAXED);
        }
        if (key == 0) return 0;  // a forgotten slot does not end the chain
    }
}

bool AddressMap::insert(uintptr_t address, int32_t value, int32_t line) {
    Slot* slots = slots_;
    if (slots == nullptr || address == 0 || address == kForgotten || value == 0 || count_ >= limit_)
        return false;
    size_t i = slotOf(address);
    size_t reused = mask_ + 1;  // none
    while (slots[i].address != 0) {
        if (slots[i].address == address) return false;  // present: entries never change
        if (slots[i].address == kForgotten && reused > mask_) reused = i;
        i = (i + 1) & mask_;
    }
    const bool fresh = reused > mask_;
    if (!fresh) i = reused;
    __atomic_store_n(&slots[i].value, value, __ATOMIC_RELAXED);
    __atomic_store_n(&slots[i].line, line, __ATOMIC_RELAXED);
    __atomic_store_n(&slots[i].address, address, __ATOMIC_RELEASE);
    if (fresh && ++count_ >= limit_) __atomic_store_n(&full_, true, __ATOMIC_RELEASE);
    return true;
}

size_t AddressMap::forget(ForgetTest test, void* context) {
    Slot* slots = slots_;
    if (slots == nullptr) return 0;
    size_t forgotten = 0;
    for (size_t i = 0; i <= mask_; ++i) {
        const uintptr_t key = slots[i].address;
        if (key == 0 || key == kForgotten || !test(context, key, slots[i].value, slots[i].line)) continue;
        __atomic_store_n(&slots[i].address, kForgotten, __ATOMIC_RELEASE);
        ++forgotten;
    }
    return forgotten;
}

}  // namespace zelk::functions
