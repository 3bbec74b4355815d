// Fatal-fault handlers on Windows: an unhandled-exception filter, chained to
// the filter that was there before it, and a C runtime SIGABRT handler for
// abort() (msvcrt's abort raises SIGABRT and then exits with status 3,
// never reaching a filter). Not a vectored handler: an exception that some
// frame of the program handles is no death.
//
// Both run on the dying thread and take no lock: the note region is written
// through the live file's mapping, the modules are read from the loader's
// list in the process environment block, and every read of memory the
// handler does not own is checked with VirtualQuery first. Their frames
// are small and their buffers static (only the first fault writes), so that
// a stack overflow leaves them room.
//
// What the note holds here (system kDeathWindows):
//   an exception: cause = ExceptionCode; for an access violation or an
//     in-page error code = ExceptionInformation[0] (0 read, 1 write,
//     8 execute) and faultAddress = ExceptionInformation[1]; otherwise
//     code 0 and faultAddress = ExceptionAddress; instruction and
//     stackPointer from the faulting context.
//   abort(): cause = STATUS_FATAL_APP_EXIT (0x40000015), code 0,
//     faultAddress 0, instruction = the return address into the C runtime's
//     raise, stackPointer = the handler's frame; the frames start in the
//     runtime (raise, abort) and go on into the program. A SIGABRT handler
//     the program set before is raised for next, and the note is handed on
//     (kDeathNoteHandedOn) and stays so: abort() exits when it returns.
// A filter the program set before is called after the note is written,
// with the note handed on; when it returns EXCEPTION_CONTINUE_EXECUTION the
// program goes on and the note is emptied again, otherwise it is written.
// frames: the return addresses of the thread's stack, innermost first, from
// its frame-pointer chain and, where the chain breaks, a scan of the stack
// (noteFrames says how).
#include <windows.h>

#include <csignal>
#include <cstring>

#include "platform/fault.h"
#include "platform/platform.h"

namespace zelk::platform {
namespace {

constexpr DWORD kFatalAppExit = 0x40000015;  // STATUS_FATAL_APP_EXIT: what abort() stands for
// The stack a recording thread keeps for the filter when it overflows.
constexpr ULONG kStackGuarantee = 16384;
// How long a second faulting thread waits for the first one's note, in
// milliseconds (about: Sleep(1) sleeps a scheduler tick or more).
constexpr int kWaitForWriterMs = 2000;

bool g_installed = false;  // under the caller's serialisation: set and cleared by setFaultTarget
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
using AbortHandler = void(__cdecl*)(int);
AbortHandler g_previousAbort = SIG_DFL;

DWORD g_writer = 0;  // the thread writing the note, for a fault inside the handler itself

using StackGuaranteeFunction = BOOL(WINAPI*)(PULONG);
StackGuaranteeFunction g_setStackGuarantee = nullptr;  // __atomic
bool g_guaranteeResolved = false;                     // __atomic

// The loader's structures, as far as they have stayed the same in every
// Windows since NT 4 (and in Wine), in the layout of the process's own
// pointer size.
struct LoaderData {
    ULONG length;
    BOOLEAN initialized;
    void* ssHandle;
    LIST_ENTRY inLoadOrder;
};
struct CountedName {  // UNICODE_STRING
    USHORT length;        // bytes, no terminating zero
    USHORT maximumLength;
    WCHAR* buffer;
};
struct LoaderEntry {
    LIST_ENTRY inLoadOrder;
    LIST_ENTRY inMemoryOrder;
    LIST_ENTRY inInitializationOrder;
    void* dllBase;
    void* entryPoint;
    ULONG sizeOfImage;
    CountedName fullDllName;
};
constexpr int kLoaderListLimit = 4096;  // entries walked at most: the list may be half changed

// The thread's environment block (what NtCurrentTeb gives, read without
// the intrinsic, which the compiler's bounds check takes for an overrun).
void* const* threadEnvironment() {
    void* const* teb;
#if defined(_M_IX86) || defined(__i386__)
    __asm__("movl %%fs:0x18, %0" : "=r"(teb));
#else
    __asm__("movq %%gs:0x30, %0" : "=r"(teb));
#endif
    return teb;
}

// ---- Checked reads ---------------------------------------------------------

// The last region VirtualQuery described, so that a scan of the stack asks
// once per region rather than once per word.
uintptr_t g_regionStart = 0;
uintptr_t g_regionEnd = 0;
bool g_regionReadable = false;
bool g_regionExecutable = false;

void describeRegion(uintptr_t address) {
    if (address >= g_regionStart && address < g_regionEnd) return;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) != sizeof info) {
        g_regionStart = address;
        g_regionEnd = address + 1;
        g_regionReadable = false;
        g_regionExecutable = false;
        return;
    }
    g_regionStart = reinterpret_cast<uintptr_t>(info.BaseAddress);
    g_regionEnd = g_regionStart + info.RegionSize;
    const DWORD protect = info.Protect;
    const bool usable = info.State == MEM_COMMIT && (protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0;
    g_regionExecutable = usable && (protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                               PAGE_EXECUTE_WRITECOPY)) != 0;
    g_regionReadable = usable && (g_regionExecutable || (protect & (PAGE_READONLY | PAGE_READWRITE |
                                                                    PAGE_WRITECOPY)) != 0);
}

bool readable(const void* start, size_t size) {
    uintptr_t address = reinterpret_cast<uintptr_t>(start);
    const uintptr_t end = address + size;
    if (end < address) return false;
    while (address < end) {
        describeRegion(address);
        if (!g_regionReadable) return false;
        address = g_regionEnd;
    }
    return true;
}

bool executable(uintptr_t address) {
    describeRegion(address);
    return g_regionExecutable;
}

// ---- The note's parts --------------------------------------------------------

int32_t slotOf(const STraceHeader* block, uint32_t thread) {
    if (block == nullptr) return -1;
    int32_t count = __atomic_load_n(&block->threadCount, __ATOMIC_RELAXED);
    if (count > ZELK_THREAD_SLOTS) count = ZELK_THREAD_SLOTS;
    for (int32_t slot = 0; slot < count; ++slot) {
        if (__atomic_load_n(&block->threads[slot].threadId, __ATOMIC_RELAXED) == thread) return slot;
    }
    return -1;
}

// UTF-16 as UTF-8, at most capacity bytes and never a character cut; an
// unpaired surrogate becomes U+FFFD. *whole is false when it did not fit.
uint32_t toUtf8(const WCHAR* text, size_t units, char* out, uint32_t capacity, bool* whole) {
    uint32_t used = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        const uint32_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (used + length > capacity) {
            *whole = false;
            break;
        }
        if (length == 1) {
            out[used] = static_cast<char>(c);
        } else {
            static const unsigned char kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
            for (uint32_t k = length - 1; k > 0; --k) {
                out[used + k] = static_cast<char>(0x80 | (c & 0x3F));
                c >>= 6;
            }
            out[used] = static_cast<char>(kLead[length] | c);
        }
        used += length;
    }
    return used;
}

// A module's build id: its CodeView record's signature and age (a GUID and
// four bytes, as a linker writes them for a PDB or for --build-id), from the
// debug directory of its image in memory; none when it has no such record.
void noteBuildId(SDeathModule* module, uintptr_t base, uintptr_t size) {
    auto within = [&](uintptr_t offset, uintptr_t length) {
        return offset <= size && length <= size - offset &&
               readable(reinterpret_cast<const void*>(base + offset), length);
    };
    // Static, as the filter's frame must stay small; only one thread writes.
    static IMAGE_DOS_HEADER dos;
    static IMAGE_NT_HEADERS headers;
    static IMAGE_DEBUG_DIRECTORY entry;
    if (!within(0, sizeof dos)) return;
    std::memcpy(&dos, reinterpret_cast<const void*>(base), sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return;
    const uintptr_t at = static_cast<uintptr_t>(dos.e_lfanew);
    if (!within(at, sizeof headers)) return;
    std::memcpy(&headers, reinterpret_cast<const void*>(base + at), sizeof headers);
    if (headers.Signature != IMAGE_NT_SIGNATURE || headers.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC ||
        headers.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG)
        return;
    const IMAGE_DATA_DIRECTORY directory = headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    const uint32_t entries = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
    for (uint32_t i = 0; i < entries && i < 16; ++i) {
        const uintptr_t where = directory.VirtualAddress + uintptr_t{i} * sizeof entry;
        if (!within(where, sizeof entry)) return;
        std::memcpy(&entry, reinterpret_cast<const void*>(base + where), sizeof entry);
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.SizeOfData < 24 || entry.AddressOfRawData == 0 ||
            !within(entry.AddressOfRawData, 24))
            continue;
        const unsigned char* record = reinterpret_cast<const unsigned char*>(base + entry.AddressOfRawData);
        if (std::memcmp(record, "RSDS", 4) != 0) continue;
        std::memcpy(module->buildId, record + 4, 20);
        module->buildIdLength = 20;
        return;
    }
}

// The loaded modules in load order (the program first), from the loader's
// list, into the note's module list.
void noteModules(SDeathNote* note) {
    char* const list = reinterpret_cast<char*>(note) + kDeathModulesOffset;
    const uint32_t room = kDeathNoteSize - kDeathModulesOffset;
    uint32_t used = 0;
    uint32_t count = 0;
    // The process environment block is pointer 12 of the thread's
    // environment block (0x30 on x86); the loader's data its pointer 3.
    void* const* teb = threadEnvironment();
    void* const* peb = static_cast<void* const*>(teb[12]);
    const LoaderData* loader = readable(peb, 4 * sizeof(void*)) ? static_cast<const LoaderData*>(peb[3]) : nullptr;
    bool whole = loader != nullptr && readable(loader, sizeof *loader);
    if (whole) {
        const LIST_ENTRY* const head = &loader->inLoadOrder;
        const LIST_ENTRY* link = head->Flink;
        for (int walked = 0; link != head; ++walked) {
            if (walked == kLoaderListLimit || !readable(link, sizeof(LoaderEntry))) {
                whole = false;
                break;
            }
            const LoaderEntry* entry = reinterpret_cast<const LoaderEntry*>(link);
            const WCHAR* name = entry->fullDllName.buffer;
            size_t units = entry->fullDllName.length / sizeof(WCHAR);
            if (units != 0 && !readable(name, units * sizeof(WCHAR))) units = 0;
            if (used + sizeof(SDeathModule) > room) {
                whole = false;
                break;
            }
            SDeathModule module;
            std::memset(&module, 0, sizeof module);
            module.start = reinterpret_cast<uintptr_t>(entry->dllBase);
            module.end = module.start + entry->sizeOfImage;
            noteBuildId(&module, static_cast<uintptr_t>(module.start), entry->sizeOfImage);
            uint32_t pathRoom = room - used - static_cast<uint32_t>(sizeof module);
            if (pathRoom > 0xFFFF) pathRoom = 0xFFFF;
            char* const path = list + used + sizeof module;
            const uint32_t pathLength = toUtf8(name, units, path, pathRoom, &whole);
            module.pathLength = static_cast<uint16_t>(pathLength);
            std::memcpy(list + used, &module, sizeof module);
            uint32_t next = used + static_cast<uint32_t>(sizeof module) + pathLength;
            while (next % 8 != 0 && next < room) list[next++] = 0;
            used = next;
            ++count;
            link = link->Flink;
        }
    }
    note->moduleCount = count;
    note->moduleBytes = used;
    if (!whole) note->flags |= kDeathModulesCut;
}

bool inNotedModule(const SDeathNote* note, uintptr_t address) {
    const char* const list = reinterpret_cast<const char*>(note) + kDeathModulesOffset;
    uint32_t at = 0;
    for (uint32_t i = 0; i < note->moduleCount; ++i) {
        SDeathModule module;
        std::memcpy(&module, list + at, sizeof module);
        if (address >= module.start && address < module.end) return true;
        at += static_cast<uint32_t>(sizeof module) + module.pathLength;
        at = (at + 7) & ~7u;
    }
    return false;
}

// The length of the indirect call (FF /2) that a ModRM byte and the byte
// after it begin, counted from the FF byte.
uint32_t indirectCallLength(unsigned char modrm, unsigned char sib) {
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7;
    if (mod == 3) return 2;
    const uint32_t withSib = rm == 4 ? 1 : 0;
    if (mod == 0) {
        if (rm == 5) return 6;
        return withSib != 0 && (sib & 7) == 5 ? 7 : 2 + withSib;
    }
    return (mod == 1 ? 3 : 6) + withSib;
}

// True when a call instruction ends just before address: a direct call
// (E8 and a 32-bit displacement) or an indirect one through a register or
// memory (FF /2).
bool followsCall(uintptr_t address) {
    const uintptr_t from = address - 7;
    if (!readable(reinterpret_cast<const void*>(from), 7)) return false;
    const unsigned char* code = reinterpret_cast<const unsigned char*>(from);
    if (code[2] == 0xE8) return true;
    for (uint32_t length = 2; length <= 7; ++length) {
        const unsigned char* call = code + 7 - length;
        if (call[0] != 0xFF || ((call[1] >> 3) & 7) != 2) continue;
        const unsigned char sib = length >= 3 ? call[2] : 0;
        if (indirectCallLength(call[1], sib) == length) return true;
    }
    return false;
}

bool returnAddress(const SDeathNote* note, uintptr_t word) {
    return word >= 0x10000 && inNotedModule(note, word) && executable(word - 1) && followsCall(word);
}

// Whether the call just before a return address is a direct call of the
// function that holds pc: its target, seen through an import thunk
// (jmp [slot]), lies at most kFunctionReach bytes below pc. An indirect call
// cannot tell, and counts as no.
constexpr uintptr_t kFunctionReach = 0x10000;

bool callsFunctionOf(uintptr_t returnTo, uintptr_t pc) {
    const unsigned char* call = reinterpret_cast<const unsigned char*>(returnTo - 5);
    if (call[0] != 0xE8) return false;  // followsCall read these bytes already
    int32_t displacement;
    std::memcpy(&displacement, call + 1, sizeof displacement);
    uintptr_t target = returnTo + static_cast<uintptr_t>(static_cast<intptr_t>(displacement));
    const unsigned char* thunk = reinterpret_cast<const unsigned char*>(target);
    if (readable(thunk, 6) && thunk[0] == 0xFF && thunk[1] == 0x25) {
        uintptr_t slot = 0;
        std::memcpy(&slot, thunk + 2, 4);
        if (!readable(reinterpret_cast<const void*>(slot), sizeof(uintptr_t))) return false;
        target = *reinterpret_cast<const uintptr_t*>(slot);
    }
    return target <= pc && pc - target < kFunctionReach;
}

// The end of the readable stack from sp towards the thread's base: all of
// it is in use, hence committed, but each region is checked all the same.
uintptr_t readableStackEnd(uintptr_t sp, uintptr_t base) {
    uintptr_t at = sp;
    while (at < base) {
        describeRegion(at);
        if (!g_regionReadable) return at;
        at = g_regionEnd;
    }
    return base;
}

// The return addresses of the stack from sp, innermost first. Where the
// frame pointers chain (each frame's saved frame pointer above the last,
// with a return address beside it) the chain gives the frames, and the
// stretch below each frame gives those of functions without a frame
// pointer whose direct call reaches the function the walk is in. Where it
// breaks (optimised x86 code uses the register for other things), a scan
// goes on: every word that points just past a call instruction in an
// executable page of a loaded module, which may take in a stale return
// address that a frame's unused slot still holds; the chain is taken up
// again at the first return address with a frame pointer below it.
void noteFrames(SDeathNote* note, uintptr_t pc, uintptr_t sp, uintptr_t fp) {
    const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(threadEnvironment());
    const uintptr_t base = reinterpret_cast<uintptr_t>(tib->StackBase);
    constexpr uintptr_t word = sizeof(void*);
    sp = (sp + word - 1) & ~(word - 1);
    const uintptr_t top = sp < base ? readableStackEnd(sp, base) : sp;
    if (top < base || sp >= base) note->flags |= kDeathStackCut;
    auto at = [](uintptr_t address) { return *reinterpret_cast<const uintptr_t*>(address); };
    auto chains = [&](uintptr_t frame, uintptr_t above) {
        return frame >= above && frame % word == 0 && frame + 2 * word <= top &&
               returnAddress(note, at(frame + word));
    };
    uint32_t count = 0;
#if defined(_M_IX86) || defined(__i386__)
    constexpr bool kFrameChains = true;
#else
    constexpr bool kFrameChains = false;  // x64 unwinds by its tables, not walked here
#endif
    bool chained = kFrameChains;
    uintptr_t scan = sp;
    const uintptr_t scanFrom = sp;
    while (count < kDeathFrames) {
        if (chained) {
            if (!chains(fp, sp)) {
                chained = false;
                scan = sp;
                continue;
            }
            for (uintptr_t slot = sp; slot < fp && count < kDeathFrames; slot += word) {
                const uintptr_t value = at(slot);
                if (returnAddress(note, value) && callsFunctionOf(value, pc)) {
                    note->frames[count++] = value;
                    pc = value;
                }
            }
            if (count == kDeathFrames) break;
            pc = at(fp + word);
            note->frames[count++] = pc;
            sp = fp + 2 * word;
            fp = at(fp);
            if (fp == 0) break;  // the outermost frame
        } else {
            if (scan + word > top) break;
            const uintptr_t value = at(scan);
            if (returnAddress(note, value)) {
                note->frames[count++] = value;
                pc = value;
                // A function with a frame pointer saved its caller's just
                // below its return address.
                if (kFrameChains && scan > scanFrom && chains(at(scan - word), scan + word)) {
                    fp = at(scan - word);
                    sp = scan + word;
                    chained = true;
                }
            }
            scan += word;
        }
    }
    note->frameCount = count;
}

// Claims the note for this thread; false when there is no target or the
// note is someone else's (then waits a little for that thread's note, so
// that this thread's death does not end the process before it is whole).
SDeathNote* claimNote(const STraceHeader** block) {
    const FaultTarget* target = currentFaultTarget();
    if (target == nullptr || target->note == nullptr || target->processId != GetCurrentProcessId())
        return nullptr;
    SDeathNote* note = target->note;
    uint32_t expected = kDeathNoteEmpty;
    if (!__atomic_compare_exchange_n(&note->state, &expected, kDeathNoteWriting, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        if (__atomic_load_n(&g_writer, __ATOMIC_RELAXED) != GetCurrentThreadId()) {
            for (int waited = 0; waited < kWaitForWriterMs &&
                                 __atomic_load_n(&note->state, __ATOMIC_ACQUIRE) == kDeathNoteWriting;
                 ++waited)
                Sleep(1);
        }
        return nullptr;
    }
    __atomic_store_n(&g_writer, GetCurrentThreadId(), __ATOMIC_RELAXED);
    *block = target->block;
    return note;
}

// Every field but the state, which the caller stores last.
void writeNote(SDeathNote* note, const STraceHeader* block, uint32_t cause, int32_t code,
               uintptr_t faultAddress, uintptr_t instruction, uintptr_t stackPointer, uintptr_t framePointer) {
    g_regionEnd = 0;  // the memory may have changed since an earlier note was emptied
    std::memcpy(note->magic, kDeathNoteMagic, sizeof note->magic);
    note->system = kDeathWindows;
    note->cause = cause;
    note->code = code;
    note->faultAddress = faultAddress;
    note->instruction = instruction;
    note->threadId = GetCurrentThreadId();
    note->threadSlot = slotOf(block, note->threadId);
    note->timestamp = nowMs();
    note->flags = note->threadSlot < 0 ? kDeathNoTraceSlot : 0;
    note->pointerSize = sizeof(void*);
    note->stackPointer = stackPointer;
    std::memset(note->reserved, 0, sizeof note->reserved);
    std::memset(note->frames, 0, sizeof note->frames);
    noteModules(note);  // first: the frame scan takes the modules' ranges from it
    noteFrames(note, instruction, stackPointer, framePointer);
}

void finishNote(SDeathNote* note, uint32_t state) {
    if (note == nullptr) return;
    if (state != kDeathNoteWriting) __atomic_store_n(&g_writer, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&note->state, state, __ATOMIC_RELEASE);
}

// ---- The handlers ------------------------------------------------------------

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers) {
    const STraceHeader* block = nullptr;
    SDeathNote* note = claimNote(&block);
    if (note != nullptr) {
        ErrorKeeper keepError;  // for a thread that goes on, as the program's filter left it
        const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
        const CONTEXT* context = pointers->ContextRecord;
#if defined(_M_IX86) || defined(__i386__)
        const uintptr_t instruction = context->Eip;
        const uintptr_t stackPointer = context->Esp;
        const uintptr_t framePointer = context->Ebp;
#else
        const uintptr_t instruction = context->Rip;
        const uintptr_t stackPointer = context->Rsp;
        const uintptr_t framePointer = 0;
#endif
        const DWORD cause = record->ExceptionCode;
        const bool access = (cause == EXCEPTION_ACCESS_VIOLATION || cause == EXCEPTION_IN_PAGE_ERROR) &&
                            record->NumberParameters >= 2;
        writeNote(note, block, cause, access ? static_cast<int32_t>(record->ExceptionInformation[0]) : 0,
                  access ? record->ExceptionInformation[1] : reinterpret_cast<uintptr_t>(record->ExceptionAddress),
                  instruction, stackPointer, framePointer);
    }
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previousFilter;
    if (previous == nullptr) {
        finishNote(note, kDeathNoteWritten);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // The program's own filter may end the process itself, or go on.
    finishNote(note, kDeathNoteHandedOn);
    const LONG result = previous(pointers);
    finishNote(note, result == EXCEPTION_CONTINUE_EXECUTION ? kDeathNoteEmpty : kDeathNoteWritten);
    return result;
}

void __cdecl onAbort(int signal) {
    const STraceHeader* block = nullptr;
    SDeathNote* note = claimNote(&block);
    if (note != nullptr) {
        ErrorKeeper keepError;
        // Above this frame: its return address into the runtime's raise,
        // and raise's frame pointer.
        const uintptr_t* frame = static_cast<const uintptr_t*>(__builtin_frame_address(0));
        writeNote(note, block, kFatalAppExit, 0, 0, frame[1], reinterpret_cast<uintptr_t>(frame + 2), frame[0]);
    }
    // The runtime set SIGABRT back to its default before it called this
    // handler: raise it again for the handler that was there before, or the
    // default, which exits with status 3 as abort() would have.
    const AbortHandler previous = g_previousAbort;
    finishNote(note, previous == SIG_DFL ? kDeathNoteWritten : kDeathNoteHandedOn);
    std::signal(SIGABRT, previous);
    std::raise(signal);
    // That handler returned. abort() exits now all the same, so the note
    // stays, handed on (only a raise(SIGABRT) of the program's own could go
    // on from here). Stay in front of whatever it left as its handler.
    g_previousAbort = std::signal(SIGABRT, onAbort);
}

}  // namespace

void installFaultHandlers() {
    if (g_installed) return;
    g_previousFilter = SetUnhandledExceptionFilter(onUnhandledException);
    g_previousAbort = std::signal(SIGABRT, onAbort);
    if (g_previousAbort == SIG_ERR) g_previousAbort = SIG_DFL;
    g_installed = true;
}

// Puts the program's handlers back while the library's are still the ones
// in front, so that nothing reaches the library's code once it may be
// unloaded. When the program has set one of its own since (which may call
// the library's), both stay.
void removeFaultHandlers() {
    if (!g_installed) return;
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(g_previousFilter);
    if (current != onUnhandledException) {
        SetUnhandledExceptionFilter(current);
        return;
    }
    const AbortHandler currentAbort = std::signal(SIGABRT, g_previousAbort);
    if (currentAbort != onAbort) {
        if (currentAbort != SIG_ERR) std::signal(SIGABRT, currentAbort);
        SetUnhandledExceptionFilter(onUnhandledException);
        return;
    }
    g_installed = false;
}

void prepareThreadForFaults() {
    ErrorKeeper keepError;
    if (!__atomic_load_n(&g_guaranteeResolved, __ATOMIC_ACQUIRE)) {
        // Vista and later; Wine has it (as a stub in some versions).
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        FARPROC function = kernel != nullptr ? GetProcAddress(kernel, "SetThreadStackGuarantee") : nullptr;
        __atomic_store_n(&g_setStackGuarantee, reinterpret_cast<StackGuaranteeFunction>(
                                                   reinterpret_cast<void*>(function)),
                         __ATOMIC_RELAXED);
        __atomic_store_n(&g_guaranteeResolved, true, __ATOMIC_RELEASE);
    }
    const StackGuaranteeFunction setGuarantee = __atomic_load_n(&g_setStackGuarantee, __ATOMIC_RELAXED);
    if (setGuarantee == nullptr) return;
    // Asked with 0 it tells the thread's guarantee; a larger one is kept.
    ULONG current = 0;
    if (!setGuarantee(&current) || current >= kStackGuarantee) return;
    ULONG wanted = kStackGuarantee;
    setGuarantee(&wanted);
}

}  // namespace zelk::platform
