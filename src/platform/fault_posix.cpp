// Fatal-fault handlers (POSIX): a fatal signal of the traced process is
// noted in its live file (trace/death.h), then the process dies exactly as
// it would have without them: the same signal, the same core dump.
//
// The handler takes no lock and calls only async-signal-safe functions,
// with one exception: the stack is walked by libgcc's unwinder, which reads
// the call frame information lock-free through _dl_find_object on current
// glibc, is warmed up when the handlers are installed, and is guarded
// against a fault of its own (a damaged stack): such a fault ends the walk,
// not the note.
#include "platform/fault.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace zelk::platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

// What each signal did before the library's handler: the program's handler,
// SIG_DFL or SIG_IGN. Taken as the handlers are set, before each is.
struct sigaction g_previous[kFatalCount];
bool g_installed = false;

// The thread writing the note: another thread that faults meanwhile waits
// for it, the writer itself (a fault inside its own handler) does not.
uint32_t g_writer = 0;

// A fault inside the writer's own reads (the stack walk, the modules'
// headers) jumps back here. Static, not per thread: only the thread that
// claimed the note runs the guarded reads.
sigjmp_buf g_guardJump;
uint32_t g_guardThread = 0;

// For reading /proc/self/maps and the modules' notes; only the note's
// writer uses them.
char g_mapsChunk[4096];
char g_mapsLine[4096 + 256];
char g_modulePath[4096];
unsigned char g_noteBytes[1024];

// Memory is read through the kernel, which answers EFAULT for an address
// that is not mapped instead of raising a signal.
bool g_safeReads = false;

// Alternate signal stacks of recording threads: released at the thread's
// exit through this key.
pthread_key_t g_stackKey;
bool g_stackKeyMade = false;  // atomic: read by recording threads
thread_local bool t_prepared ZELK_SIGNAL_SAFE_TLS = false;
constexpr size_t kAltStackSize = 64 * 1024;

uint32_t currentThread() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

int indexOf(int signo) {
    for (int i = 0; i < kFatalCount; ++i)
        if (kFatalSignals[i] == signo) return i;
    return -1;
}

// sa_handler and sa_sigaction share their storage: SIG_DFL and SIG_IGN
// read the same through either.
bool isProgramHandler(const struct sigaction& action) {
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// A fault of the instruction itself, raised by the kernel: returning to it
// faults again.
bool refaults(int signo, const siginfo_t* info) {
    return info != nullptr && info->si_code > 0 &&
           (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE);
}

// Every read runs guarded (below) as well: where the kernel cannot read
// for us (a sandbox refusing the call), a plain read that faults ends the
// part of the note it was for.
bool readMemory(void* to, uintptr_t from, size_t size) {
#ifdef SYS_process_vm_readv
    if (g_safeReads) {
        iovec local{to, size};
        iovec remote{reinterpret_cast<void*>(from), size};
        return syscall(SYS_process_vm_readv, getpid(), &local, 1ul, &remote, 1ul, 0ul) == static_cast<long>(size);
    }
#endif
    if (from == 0) return false;
    memcpy(to, reinterpret_cast<const void*>(from), size);
    return true;
}

// ---- The faulting context ------------------------------------------------------

struct Registers {
    uintptr_t instruction;
    uintptr_t stack;
    uintptr_t frame;
};

Registers registersOf(const void* context) {
    Registers r{0, 0, 0};
    if (context == nullptr) return r;
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    r.instruction = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    r.stack = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    r.frame = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__i386__)
    r.instruction = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
    r.stack = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
    r.frame = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EBP]);
#elif defined(__aarch64__)
    r.instruction = static_cast<uintptr_t>(uc->uc_mcontext.pc);
    r.stack = static_cast<uintptr_t>(uc->uc_mcontext.sp);
    r.frame = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
#elif defined(__arm__)
    r.instruction = static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
    r.stack = static_cast<uintptr_t>(uc->uc_mcontext.arm_sp);
    r.frame = static_cast<uintptr_t>(uc->uc_mcontext.arm_fp);
#else
    (void)uc;
#endif
    return r;
}

// ---- The stack ------------------------------------------------------------------
// The unwinder starts in the handler, passes the signal frame and reaches
// the faulting frame, whose address is the faulting instruction; the return
// addresses above it are the note's frames. The call frame information
// names them in code built without frame pointers too.

struct Walk {
    uintptr_t instruction;
    bool found;
    uint32_t before;  // frames of the handler itself, skipped
    uint32_t count;
    bool cut;
    uint64_t* frames;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* context, void* argument) {
    Walk& walk = *static_cast<Walk*>(argument);
    int beforeInstruction = 0;
    const uintptr_t address = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (!walk.found) {
        if (address == walk.instruction) walk.found = true;
        else if (++walk.before > 32) return _URC_END_OF_STACK;
        return _URC_NO_REASON;
    }
    if (address == 0) return _URC_END_OF_STACK;
    if (walk.count == kDeathFrames) {
        walk.cut = true;
        return _URC_END_OF_STACK;
    }
    walk.frames[walk.count++] = address;
    return _URC_NO_REASON;
}

// Where the unwinder cannot reach the faulting frame (a jump to an address
// without code, a stack it cannot read): the frame pointers' chain, each
// frame above the last. *count grows frame by frame, so that a fault of a
// read keeps the frames before it.
void walkFramePointers(const Registers& r, uint64_t* frames, uint32_t* countOut, bool* cut) {
    uint32_t& count = *countOut;
    count = 0;
    uintptr_t frame = r.frame;
#if defined(__x86_64__) || defined(__i386__)
    // A call to an address without code has not yet made its frame: the
    // return address is at the stack pointer.
    uintptr_t pushed = 0;
    if (r.instruction < 4096 && readMemory(&pushed, r.stack, sizeof pushed) && pushed != 0)
        frames[count++] = pushed;
#endif
    while (count < kDeathFrames && frame != 0 && frame % sizeof(uintptr_t) == 0) {
        uintptr_t pair[2];
        if (!readMemory(pair, frame, sizeof pair)) {
            *cut = true;
            break;
        }
        if (pair[1] == 0) break;
        frames[count++] = pair[1];
        if (pair[0] <= frame) break;
        frame = pair[0];
    }
}

// True when the unwinder reached the faulting frame and named a caller.
bool walkStack(const Registers& r, uint64_t* frames, uint32_t* count, bool* cut) {
    Walk walk{r.instruction, false, 0, 0, false, frames};
    _Unwind_Backtrace(onFrame, &walk);
    *cut = walk.cut;
    *count = walk.count;
    return walk.found && walk.count > 0;
}

// ---- The modules ----------------------------------------------------------------

const char* parseHex(const char* p, uintptr_t* value) {
    uintptr_t v = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + static_cast<uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<uintptr_t>(c - 'a' + 10);
        else break;
    }
    *value = v;
    return p;
}

const char* skipField(const char* p) {
    while (*p != ' ' && *p != '\0') ++p;
    while (*p == ' ') ++p;
    return p;
}

// The GNU build id from the module's program headers in memory.
uint8_t readBuildId(uintptr_t base, uint8_t* id) {
    ElfW(Ehdr) header;
    if (!readMemory(&header, base, sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > 512)
        return 0;
    uintptr_t lowest = UINTPTR_MAX;
    for (int pass = 0; pass < 2; ++pass) {
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            ElfW(Phdr) segment;
            if (!readMemory(&segment, base + header.e_phoff + i * sizeof segment, sizeof segment)) return 0;
            if (pass == 0) {
                if (segment.p_type == PT_LOAD && segment.p_vaddr < lowest) lowest = segment.p_vaddr;
                continue;
            }
            if (segment.p_type != PT_NOTE) continue;
            const uintptr_t bias = base - (lowest & ~uintptr_t{4095});
            const size_t size = segment.p_filesz < sizeof g_noteBytes ? segment.p_filesz : sizeof g_noteBytes;
            if (!readMemory(g_noteBytes, bias + segment.p_vaddr, size)) continue;
            size_t at = 0;
            while (at + sizeof(ElfW(Nhdr)) <= size) {
                ElfW(Nhdr) note;
                memcpy(&note, g_noteBytes + at, sizeof note);
                const size_t name = at + sizeof note;
                const size_t desc = name + ((note.n_namesz + 3u) & ~size_t{3});
                const size_t next = desc + ((note.n_descsz + 3u) & ~size_t{3});
                if (next > size) break;
                if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                    memcmp(g_noteBytes + name, "GNU", 4) == 0) {
                    const uint8_t length = note.n_descsz < 20 ? static_cast<uint8_t>(note.n_descsz) : 20;
                    memcpy(id, g_noteBytes + desc, length);
                    return length;
                }
                at = next;
            }
        }
        if (lowest == UINTPTR_MAX) return 0;
    }
    return 0;
}

struct ModuleList {
    unsigned char* region;  // the note
    uint32_t room;          // bytes of the region for the list
    uint32_t count;
    uint32_t bytes;
    bool cut;
    // The module being gathered.
    bool open;
    uintptr_t start;
    uintptr_t end;
    uint64_t inode;
    size_t pathLength;
};

void closeModule(ModuleList& list) {
    if (!list.open) return;
    list.open = false;
    if (list.cut) return;
    char magic[SELFMAG];
    if (!readMemory(magic, list.start, sizeof magic) || memcmp(magic, ELFMAG, SELFMAG) != 0) return;  // data, not code
    const size_t pathLength = list.pathLength < 0xFFFF ? list.pathLength : 0xFFFF;
    const uint32_t size = static_cast<uint32_t>((sizeof(SDeathModule) + pathLength + 7u) & ~size_t{7});
    if (size > list.room - list.bytes) {
        list.cut = true;
        return;
    }
    unsigned char* at = list.region + kDeathModulesOffset + list.bytes;
    SDeathModule module;
    memset(&module, 0, sizeof module);
    module.start = list.start;
    module.end = list.end;
    module.pathLength = static_cast<uint16_t>(pathLength);
    module.buildIdLength = readBuildId(list.start, module.buildId);
    memcpy(at, &module, sizeof module);
    memcpy(at + sizeof module, g_modulePath, pathLength);
    memset(at + sizeof module + pathLength, 0, size - sizeof module - pathLength);
    list.bytes += size;
    ++list.count;
}

// One line of /proc/self/maps: "start-end perms offset dev inode path".
// A module starts at its mapping of file offset 0 and ends with the last
// mapping of the same file that follows; anonymous mappings between (its
// zero-filled data) neither end nor extend it.
void takeMapsLine(ModuleList& list, const char* line) {
    uintptr_t start = 0, end = 0, offset = 0, inode = 0;
    const char* p = parseHex(line, &start);
    if (*p != '-') return;
    p = parseHex(p + 1, &end);
    p = skipField(p);  // to perms
    p = skipField(p);  // to offset
    parseHex(p, &offset);
    p = skipField(p);  // to dev
    p = skipField(p);  // to inode
    for (; *p >= '0' && *p <= '9'; ++p) inode = inode * 10 + static_cast<uintptr_t>(*p - '0');
    while (*p == ' ') ++p;
    const char* path = p;
    const size_t length = strlen(path);
    if (inode == 0 || path[0] != '/') return;
    if (list.open && offset != 0 && inode == list.inode && length == list.pathLength &&
        memcmp(path, g_modulePath, length) == 0) {
        list.end = end;
        return;
    }
    closeModule(list);
    if (offset != 0 || length >= sizeof g_modulePath) return;
    memcpy(g_modulePath, path, length);
    list.pathLength = length;
    list.open = true;
    list.start = start;
    list.end = end;
    list.inode = inode;
}

void listModules(ModuleList& list) {
    int fd;
    do {
        fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    size_t lineLength = 0;
    bool overlong = false;
    for (;;) {
        const ssize_t got = read(fd, g_mapsChunk, sizeof g_mapsChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = g_mapsChunk[i];
            if (c != '\n') {
                if (lineLength + 1 < sizeof g_mapsLine) g_mapsLine[lineLength++] = c;
                else overlong = true;
                continue;
            }
            g_mapsLine[lineLength] = '\0';
            if (!overlong) takeMapsLine(list, g_mapsLine);
            lineLength = 0;
            overlong = false;
        }
    }
    close(fd);
    closeModule(list);
}

// ---- The note -------------------------------------------------------------------

int32_t slotOf(const STraceHeader* block, uint32_t thread) {
    if (block == nullptr) return -1;
    int32_t count = __atomic_load_n(&block->threadCount, __ATOMIC_RELAXED);
    if (count > ZELK_THREAD_SLOTS) count = ZELK_THREAD_SLOTS;
    int32_t slot = -1;
    for (int32_t i = 0; i < count; ++i)
        if (__atomic_load_n(&block->threads[i].threadId, __ATOMIC_RELAXED) == thread) slot = i;
    return slot;
}

// Claims the note for this fault; null when an earlier fault has it. A
// thread that faults while another writes the note waits for it (at most
// about two seconds), so that the process does not die before the note is
// whole.
SDeathNote* claimNote(SDeathNote* note, uint32_t self) {
    uint32_t expected = kDeathNoteEmpty;
    if (__atomic_compare_exchange_n(&note->state, &expected, kDeathNoteWriting, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&g_writer, self, __ATOMIC_RELEASE);
        return note;
    }
    if (expected == kDeathNoteWriting && __atomic_load_n(&g_writer, __ATOMIC_ACQUIRE) != self) {
        for (int i = 0; i < 2000 && __atomic_load_n(&note->state, __ATOMIC_ACQUIRE) == kDeathNoteWriting; ++i) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    return nullptr;
}

// How many of the note's first frames lie inside a module of its list.
uint32_t framesInModules(const SDeathNote* note, const ModuleList& list) {
    const unsigned char* entries = reinterpret_cast<const unsigned char*>(note) + kDeathModulesOffset;
    for (uint32_t i = 0; i < note->frameCount; ++i) {
        bool inside = false;
        uint32_t at = 0;
        for (uint32_t m = 0; m < list.count && !inside; ++m) {
            SDeathModule module;
            memcpy(&module, entries + at, sizeof module);
            inside = note->frames[i] >= module.start && note->frames[i] < module.end;
            at += static_cast<uint32_t>((sizeof module + module.pathLength + 7u) & ~size_t{7});
        }
        if (!inside) return i;
    }
    return note->frameCount;
}

// Runs a read of memory that may fault with the fault signals open to the
// handler, which jumps back here on a fault of this thread; false then.
template <typename Read>
bool guarded(uint32_t self, Read read) {
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    sigaddset(&faults, SIGILL);
    sigaddset(&faults, SIGFPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    if (sigsetjmp(g_guardJump, 1) != 0) {  // the mask is back as it was
        __atomic_store_n(&g_guardThread, 0u, __ATOMIC_RELEASE);
        return false;
    }
    __atomic_store_n(&g_guardThread, self, __ATOMIC_RELEASE);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    read();
    __atomic_store_n(&g_guardThread, 0u, __ATOMIC_RELEASE);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

void fillNote(SDeathNote* note, const FaultTarget& target, int signo, const siginfo_t* info,
              const void* context, uint32_t self) {
    const Registers registers = registersOf(context);
    memcpy(note->magic, kDeathNoteMagic, sizeof note->magic);
    note->system = kDeathPosix;
    note->cause = static_cast<uint32_t>(signo);
    note->code = info != nullptr ? info->si_code : 0;
    // si_addr means an address only in what the kernel raised; a sent
    // signal carries the sender there.
    note->faultAddress = info != nullptr && info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    note->instruction = registers.instruction;
    note->stackPointer = registers.stack;
    note->threadId = self;
    note->threadSlot = slotOf(target.block, self);
    note->timestamp = clockMs();
    note->pointerSize = sizeof(void*);
    uint32_t flags = note->threadSlot < 0 ? kDeathNoTraceSlot : 0;
    stack_t alternate{};
    if (sigaltstack(nullptr, &alternate) == 0 && (alternate.ss_flags & SS_ONSTACK) != 0) flags |= kDeathAltStack;

    note->frameCount = 0;
    uint32_t frames = 0;
    bool cut = false;
    bool walked = false;
    if (!guarded(self, [&] { walked = walkStack(registers, note->frames, &frames, &cut); })) cut = true;
    if (!walked) {
        frames = 0;
        if (!guarded(self, [&] { walkFramePointers(registers, note->frames, &frames, &cut); })) cut = true;
    }
    note->frameCount = frames;
    if (cut) flags |= kDeathStackCut;

    ModuleList list{};
    list.region = reinterpret_cast<unsigned char*>(note);
    list.room = kDeathNoteSize - kDeathModulesOffset;
    if (!guarded(self, [&] { listModules(list); })) list.cut = true;
    note->moduleCount = list.count;
    note->moduleBytes = list.bytes;
    if (list.cut) flags |= kDeathModulesCut;
    // A frame chain read without call frame information may run into
    // registers that code built without frame pointers used for other
    // things: it ends at the first address outside every module.
    if (!walked && !list.cut) {
        const uint32_t kept = framesInModules(note, list);
        if (kept < note->frameCount) {
            note->frameCount = kept;
            flags |= kDeathStackCut;
        }
    }
    note->flags = flags;
}

// The note of a fault the program survived: empty again, for the next.
void clearNote(SDeathNote* note) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(note);
    memset(bytes + offsetof(SDeathNote, system), 0, kDeathNoteSize - offsetof(SDeathNote, system));
    __atomic_store_n(&g_writer, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&note->state, kDeathNoteEmpty, __ATOMIC_RELEASE);
}

void setDefault(int signo) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

// The death the signal would have brought without the library: the
// default action again, then for a fault of the instruction a return to it
// (it faults again, and the kernel ends the process with the same signal
// and core dump as before), for any other a signal sent to this thread,
// pending while the handler runs and delivered as it returns.
void dieAsBefore(int signo, const siginfo_t* info, void* context) {
    setDefault(signo);
    if (context != nullptr) sigdelset(&static_cast<ucontext_t*>(context)->uc_sigmask, signo);
    if (!refaults(signo, info)) syscall(SYS_tgkill, getpid(), currentThread(), signo);
}

// Calls the program's own handler as the kernel would have. True when the
// process is to die of the signal after it: the handler re-raised it, left
// the default action to a fault that comes again, or abort() goes on.
bool handOn(int signo, siginfo_t* info, void* context, const struct sigaction& previous) {
    if ((previous.sa_flags & SA_RESETHAND) != 0) setDefault(signo);
    sigset_t during;
    if (context != nullptr) during = static_cast<ucontext_t*>(context)->uc_sigmask;
    else pthread_sigmask(SIG_BLOCK, nullptr, &during);
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&previous.sa_mask, s) == 1) sigaddset(&during, s);
    if ((previous.sa_flags & SA_NODEFER) != 0) sigdelset(&during, signo);
    else sigaddset(&during, signo);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, &during, &before);
    if ((previous.sa_flags & SA_SIGINFO) != 0) previous.sa_sigaction(signo, info, context);
    else previous.sa_handler(signo);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, signo) == 1) return true;
    struct sigaction now;
    if (sigaction(signo, nullptr, &now) == 0 && !isProgramHandler(now) && refaults(signo, info)) return true;
    return signo == SIGABRT;
}

void onFatalSignal(int signo, siginfo_t* info, void* context) {
    const uint32_t self = currentThread();
    if (__atomic_load_n(&g_guardThread, __ATOMIC_ACQUIRE) == self) siglongjmp(g_guardJump, 1);
    const int savedErrno = errno;
    const int index = indexOf(signo);
    if (index < 0) return;
    const struct sigaction previous = g_previous[index];
    const bool programHandler = isProgramHandler(previous) && previous.sa_sigaction != onFatalSignal;
    // A signal sent to a process that ignored it: ignored still. (The
    // kernel never lets a fault of the instruction be ignored.)
    if (!programHandler && previous.sa_handler == SIG_IGN && (info == nullptr || info->si_code <= 0)) {
        errno = savedErrno;
        return;
    }
    const FaultTarget* target = currentFaultTarget();
    SDeathNote* note = nullptr;
    if (target != nullptr && target->note != nullptr && target->processId == static_cast<uint32_t>(getpid()))
        note = claimNote(target->note, self);
    if (note != nullptr) fillNote(note, *target, signo, info, context, self);
    if (programHandler) {
        if (note != nullptr) __atomic_store_n(&note->state, kDeathNoteHandedOn, __ATOMIC_RELEASE);
        errno = savedErrno;
        const bool dies = handOn(signo, info, context, previous);
        if (note != nullptr) {
            if (dies) __atomic_store_n(&note->state, kDeathNoteWritten, __ATOMIC_RELEASE);
            else clearNote(note);
        }
        return;
    }
    if (note != nullptr) __atomic_store_n(&note->state, kDeathNoteWritten, __ATOMIC_RELEASE);
    dieAsBefore(signo, info, context);
    errno = savedErrno;
}

_Unwind_Reason_Code stopAtOnce(_Unwind_Context*, void* argument) {
    ++*static_cast<int*>(argument);
    return *static_cast<int*>(argument) >= 2 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

void releaseAltStack(void* memory) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if (current.ss_sp == static_cast<char*>(memory) + page) {
        if ((current.ss_flags & SS_ONSTACK) != 0) return;  // in use: kept
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) != 0) return;
    }
    munmap(memory, kAltStackSize + page);
}

// What the handlers need set up before any of them runs, once: whether the
// kernel reads memory for them, the unwinder's first use (it finds and sets
// up what it needs here, not in a handler), and the key that releases the
// alternate stacks.
void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
#ifdef SYS_process_vm_readv
    int probe = 0;
    const int source = 1;
    iovec local{&probe, sizeof probe};
    iovec remote{const_cast<int*>(&source), sizeof source};
    g_safeReads = syscall(SYS_process_vm_readv, getpid(), &local, 1ul, &remote, 1ul, 0ul) ==
                      static_cast<long>(sizeof probe) && probe == 1;
#endif
    int steps = 0;
    _Unwind_Backtrace(stopAtOnce, &steps);
    __atomic_store_n(&g_stackKeyMade, pthread_key_create(&g_stackKey, releaseAltStack) == 0, __ATOMIC_RELEASE);
}

bool isOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onFatalSignal;
}

}  // namespace

// In front of what each signal did before, which is kept to hand the
// signal on to.
// A handler of the library's that the program put back itself (one it had
// been given as the previous disposition) is in front already: what was
// before it stays the one handed on to, never the library's own.
void installFaultHandlers() {
    if (__atomic_load_n(&g_installed, __ATOMIC_ACQUIRE)) return;
    setUpOnce();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int i = 0; i < kFatalCount; ++i) {
        struct sigaction now;
        if (sigaction(kFatalSignals[i], nullptr, &now) != 0 || isOurs(now)) continue;
        g_previous[i] = now;
        sigaction(kFatalSignals[i], &action, nullptr);
    }
    __atomic_store_n(&g_installed, true, __ATOMIC_RELEASE);
}

// What was there before goes back wherever the library's handler is still
// in front; a handler the program set since stays.
void removeFaultHandlers() {
    if (!__atomic_load_n(&g_installed, __ATOMIC_ACQUIRE)) return;
    __atomic_store_n(&g_installed, false, __ATOMIC_RELEASE);
    for (int i = 0; i < kFatalCount; ++i) {
        struct sigaction now;
        if (sigaction(kFatalSignals[i], nullptr, &now) == 0 && isOurs(now))
            sigaction(kFatalSignals[i], &g_previous[i], nullptr);
    }
}

void releaseFaultHandlers() {
    setFaultTarget(nullptr);
    // The key's destructor is this library's code: no thread that exits
    // after an unload may call it. (Their stacks stay theirs.)
    if (__atomic_exchange_n(&g_stackKeyMade, false, __ATOMIC_ACQ_REL)) pthread_key_delete(g_stackKey);
}

void prepareThreadForFaults() {
    if (t_prepared || !__atomic_load_n(&g_installed, __ATOMIC_ACQUIRE)) return;
    t_prepared = true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;  // its own stays
    if (!__atomic_load_n(&g_stackKeyMade, __ATOMIC_ACQUIRE)) return;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    // A guard page below: an overflow of the alternate stack faults
    // instead of writing over what lies there.
    mprotect(memory, page, PROT_NONE);
    stack_t mine{};
    mine.ss_sp = static_cast<char*>(memory) + page;
    mine.ss_size = kAltStackSize;
    if (sigaltstack(&mine, nullptr) != 0 || pthread_setspecific(g_stackKey, memory) != 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kAltStackSize + page);
    }
}

}  // namespace zelk::platform
