// A small client started by the tests with ZELKQUARNTRACE set: it reports
// what the configuration step made of the variable, or makes records and
// leaves the end of the trace to the unload hook.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "windows_headers.h"
#else
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "child_crash.h"
#include "child_death.h"
#include "child_death_win.h"
#include "child_streams.h"
#include "child_watched.h"
#include "platform/platform.h"
#include "trace/access.h"
#include "trace/block.h"
#include "trace/paths.h"
#include "trace/trace.h"
#include "zelktrace.h"

namespace {

void printConfig() {
    CZelkTrace* trace = zelk::g_state.trace;
    std::printf("object=%d traceOn=%d traceMaxLevel=%d\n", trace != nullptr, traceOn, traceMaxLevel);
    if (trace == nullptr) return;
    STraceHeader* h = zelk::TraceInternals::block(*trace);
    std::printf("block=%d binary=%d\n", h != nullptr, zelk::TraceInternals::binaryEnabled(*trace) ? 1 : 0);
    if (h == nullptr) return;
    std::printf("active=%d maxLevel=%d componentMask=%08X typeMask=%08X errorThreshold=%d "
                "assertThreshold=%d logEnabled=%d routineCapacity=%d tokenAreaSize=%d "
                "bufferSize=%d traceSize=%d\n",
                h->active, h->maxLevel, h->componentMask, h->typeMask, h->errorThreshold,
                h->assertThreshold, h->logEnabled, h->routineCapacity, h->tokenAreaSize,
                h->bufferSize, h->traceSize);
    std::printf("dir=%s\n", zelk::outputDirectory() ? zelk::outputDirectory() : "(none)");
    std::printf("log=%s\n", zelk::logFilePath() ? zelk::logFilePath() : "(none)");
}

void makeRecords(int count) {
    int id = 0;
    for (int i = 0; i < count; ++i) {
        id = traceEntryAPI(id, "childRoutine", 1, 1, "child.cpp", 10);
        traceTextAPI(id, i, "child text", 11);
        traceExitAPI(id, i, 12);
    }
}

#ifdef _WIN32
// The library entry routine as Windows calls it: the notifications of the
// table, each reporting its result, around a trace that goes on recording.
void deliverNotifications() {
    makeRecords(1);
    const int threadAttach = zelk::platform::libraryEntry(nullptr, DLL_THREAD_ATTACH, nullptr);
    const int threadDetach = zelk::platform::libraryEntry(nullptr, DLL_THREAD_DETACH, nullptr);
    const int processAttach = zelk::platform::libraryEntry(nullptr, DLL_PROCESS_ATTACH, nullptr);
    const int unknown = zelk::platform::libraryEntry(nullptr, 77, nullptr);
    makeRecords(1);
    STraceHeader* h = zelk::TraceInternals::block(*zelk::g_state.trace);
    std::printf("results=%d,%d,%d,%d traceOn=%d records=%d\n", threadAttach, threadDetach,
                processAttach, unknown, traceOn, h != nullptr ? h->recordCount : -1);
    // FreeLibrary's detach (reserved null) ends the trace.
    const int processDetach = zelk::platform::libraryEntry(nullptr, DLL_PROCESS_DETACH, nullptr);
    // FreeLibrary's detach releases the object itself when it can.
    CZelkTrace* trace = zelk::g_state.trace;
    std::printf("detach=%d traceOn=%d block=%d\n", processDetach, traceOn,
                trace != nullptr && zelk::TraceInternals::block(*trace) != nullptr);
}

// A thread that holds something until the process ends, as a thread that
// the end of a process stops would: the trace-control lock, the buffer lock
// or a place inside a record entry point.
struct Holder {
    std::string what;
    HANDLE ready;
};

DWORD WINAPI holdUntilTheEnd(void* argument) {
    Holder* holder = static_cast<Holder*>(argument);
    if (holder->what == "control") {
        zelk::ControlGuard control;
        SetEvent(holder->ready);
        Sleep(INFINITE);
    } else if (holder->what == "buffer") {
        exsEnter(&zelk::TraceInternals::block(*zelk::g_state.trace)->bufferLock);
        SetEvent(holder->ready);
        Sleep(INFINITE);
    } else if (holder->what == "recorder") {
        zelk::RecordingScope inside;
        SetEvent(holder->ready);
        Sleep(INFINITE);
    }
    SetEvent(holder->ready);
    return 0;
}

// The end of the process as the entry routine hears of it (reserved not
// null) while other threads hold what argv names; then leaves at once, as a
// process past that notification does.
void endProcessWithHolders(int argc, char** argv) {
    makeRecords(3);
    std::vector<Holder> holders;
    for (int i = 2; i < argc; ++i)
        holders.push_back({argv[i], CreateEventA(nullptr, TRUE, FALSE, nullptr)});
    for (Holder& holder : holders) {
        HANDLE thread = CreateThread(nullptr, 0, holdUntilTheEnd, &holder, 0, nullptr);
        if (thread != nullptr) CloseHandle(thread);
        WaitForSingleObject(holder.ready, INFINITE);
    }
    void* const processEnds = reinterpret_cast<void*>(1);
    const int result = zelk::platform::libraryEntry(nullptr, DLL_PROCESS_DETACH, processEnds);
    std::printf("detach=%d traceOn=%d block=%d\n", result, traceOn,
                zelk::TraceInternals::block(*zelk::g_state.trace) != nullptr);
    std::fflush(stdout);
    std::_Exit(0);
}

// Sets the direct profile key's ZELKPATH in the registry (created if need be).
void setDirectInstallPath(const char* directory) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE", 0, nullptr, 0,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, "ZELKPATH", 0, REG_SZ, reinterpret_cast<const BYTE*>(directory),
                   static_cast<DWORD>(std::strlen(directory) + 1));
    RegCloseKey(key);
}
#else
// What another user of a shared output directory could leave under this
// process's file names before it writes them: a symbolic link to a victim
// file, or a FIFO.
bool plant(const std::string& what, const std::string& path, const char* victim) {
    if (what == "link") return symlink(victim, path.c_str()) == 0;
    if (what == "fifo") return mkfifo(path.c_str(), 0666) == 0;
    return false;
}

// Runs on as the unprivileged user "nobody", when this process may.
bool becomeNobody() {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return false;
    return setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
}

// A timer signal every 100 us whose handler records, while the main thread
// records: a handler that interrupts the thread inside the library must
// return at once instead of waiting for a lock that thread holds.
timer_t g_timer;
volatile sig_atomic_t g_handled = 0;
volatile sig_atomic_t g_skipped = 0;
volatile sig_atomic_t g_recordedInHandler = 0;
volatile sig_atomic_t g_handlerRoutine = 0;

// One shot, armed again at the end of each run of the handler, so that a
// slow handler cannot starve the thread it interrupts.
void armTimer() {
    itimerspec next{};
    next.it_value.tv_nsec = 100000;
    timer_settime(g_timer, 0, &next, nullptr);
}

void recordFromHandler(int) {
    const int savedErrno = errno;
    ++g_handled;
    const int id = traceEntryAPI(g_handlerRoutine, "signalHandler", 1, 1, "child.cpp", 20);
    if (id == 0) {
        ++g_skipped;  // the thread was inside the library
    } else {
        g_handlerRoutine = id;
        traceTextAPI(id, 0, "from the handler", 21);
        traceExitAPI(id, 0, 22);
        ++g_recordedInHandler;
    }
    armTimer();
    errno = savedErrno;
}

// argv: "signals", iterations. Records at least that many routines, and on
// until the handler has been turned away at least 20 times.
int recordUnderTimerSignals(int argc, char** argv) {
    const int iterations = argc > 2 ? std::atoi(argv[2]) : 1000;
    struct sigaction action {};
    action.sa_handler = recordFromHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    if (sigaction(SIGUSR1, &action, nullptr) != 0 || timer_create(CLOCK_MONOTONIC, &event, &g_timer) != 0) {
        std::perror("timer");
        return 2;
    }
    armTimer();
    int made = 0;
    int id = 0;
    for (; made < iterations || g_skipped < 20; ++made) {
        id = traceEntryAPI(id, "mainRoutine", 1, 1, "child.cpp", 10);
        traceTextAPI(id, made, "from the main thread", 11);
        traceExitAPI(id, made, 12);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    timer_delete(g_timer);
    std::printf("records=%d skipped>0=%d\n", 3 * (made + g_recordedInHandler), g_skipped > 0 ? 1 : 0);
    return 0;
}

// argv: "forklog", threads, forks. Threads record while the main thread
// forks; each child flushes every stream it inherited, as exit() does.
// Reports the records the threads made.
int forkWhileThreadsLog(int argc, char** argv) {
    const int threadCount = argc > 2 ? std::atoi(argv[2]) : 4;
    const int forks = argc > 3 ? std::atoi(argv[3]) : 100;
    std::atomic<bool> stop{false};
    std::vector<long> made(static_cast<size_t>(threadCount), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&stop, &made, t] {
            int id = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                id = traceEntryAPI(id, "forkRoutine", 1, 1, "child.cpp", 40);
                traceTextAPI(id, t, "logged while the process forks", 41);
                traceExitAPI(id, 0, 42);
                made[static_cast<size_t>(t)] += 3;
            }
        });
    }
    std::fflush(stdout);
    for (int i = 0; i < forks; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // What exit() does to the streams, without the rest of exit: a
            // sanitizer's checks at exit in each of hundreds of children
            // of a threaded process are slow, and may wait on a lock that
            // a parent thread held.
            std::fflush(nullptr);
            _exit(0);
        }
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    stop = true;
    long total = 0;
    for (size_t t = 0; t < threads.size(); ++t) {
        threads[t].join();
        total += made[t];
    }
    std::printf("records=%ld\n", total);
    return 0;
}

// argv: "planted", link|fifo, victim file, then "nobody" to record as that
// user. Plants every file name of this process in the output directory,
// then records across several buffer changes and leaves the end (trace
// file and dump) to the unload hook.
int recordAmongPlantedFiles(int argc, char** argv) {
    if (argc < 4 || zelk::outputDirectory() == nullptr) return 2;
    const std::string base = std::string(zelk::outputDirectory()) + "/kx" +
                             std::to_string(static_cast<int>(getpid()));
    for (const char* suffix : {".trc", ".0", ".1", ".2", ".3", ".fmt", ".log"}) {
        if (!plant(argv[2], base + suffix, argv[3])) {
            std::perror("plant");
            return 2;
        }
    }
    if (argc > 4 && std::strcmp(argv[4], "nobody") == 0 && !becomeNobody()) {
        std::perror("nobody");
        return 2;
    }
    makeRecords(200);
    std::printf("recorded traceOn=%d\n", traceGetTraceOn());
    return 0;
}

// argv: "foreign". Leaves empty files owned by the user "nobody" under this
// process's file names, as another user of a shared output directory could
// before the process writes them; then records across buffer changes and
// the log under umask 077, and leaves the end to the unload hook.
int recordAmongForeignFiles() {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || zelk::outputDirectory() == nullptr) return 2;
    const std::string base = std::string(zelk::outputDirectory()) + "/kx" +
                             std::to_string(static_cast<int>(getpid()));
    for (const char* suffix : {".trc", ".0", ".1", ".fmt", ".log"}) {
        const std::string path = base + suffix;
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr || std::fclose(file) != 0 || chmod(path.c_str(), 0666) != 0 ||
            chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            std::perror("foreign");
            return 2;
        }
    }
    umask(077);
    makeRecords(200);
    std::printf("recorded traceOn=%d\n", traceGetTraceOn());
    return 0;
}

// argv: "exec-live", rounds before, rounds after. Records with the trace the
// load started, then execs this program again in the same process (no end
// of the trace runs in this image); the new image traces anew and ends
// normally. Each image reports whether its block is file-backed.
int recordThenExecAgain(int argc, char** argv) {
    const bool after = std::strcmp(argv[1], "exec-live-after") == 0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    CZelkTrace* trace = zelk::g_state.trace;
    STraceHeader* h = trace != nullptr ? zelk::TraceInternals::block(*trace) : nullptr;
    std::printf("%s live=%d\n", after ? "after" : "before", zelk::liveHeaderOf(h) != nullptr ? 1 : 0);
    makeRecords(rounds);
    std::fflush(stdout);
    if (after) return 0;
    const std::string next = argc > 3 ? argv[3] : "1";
    char* const args[] = {argv[0], const_cast<char*>("exec-live-after"), const_cast<char*>(next.c_str()), nullptr};
    execv("/proc/self/exe", args);
    std::perror("exec");
    return 2;
}
#endif

bool changeDirectory(const char* directory) {
#ifdef _WIN32
    return SetCurrentDirectoryA(directory) != 0;
#else
    return chdir(directory) == 0;
#endif
}

// argv: "chdir", directory, then optionally a directory for
// traceSetFileAPI. Sets that directory (relative to the working directory
// at the time), records, moves to the other directory and records again.
int recordAcrossChdir(int argc, char** argv) {
    if (argc < 3) return 2;
    if (argc > 3) traceSetFileAPI(argv[3]);
    makeRecords(300);
    if (!changeDirectory(argv[2])) return 2;
    makeRecords(300);
    std::printf("dir=%s\n", zelk::outputDirectory() != nullptr ? zelk::outputDirectory() : "(none)");
    return 0;
}

// An open hook runs inside the library, under the lock of the file it
// opens: each entry point it calls must return at once, recording nothing.
int g_reentryOpens = 0;

FILE* openReentering(const char* path, zelk::platform::FileMode mode) {
    ++g_reentryOpens;
    const int id = traceEntryAPI(0, "insideAnOpen", 1, 1, "child.cpp", 30);
    traceTextAPI(1, 0, "inside an open", 31);
    traceErrorAPI(1, 0, "inside an open", 5, 32);
    traceExitAPI(1, 0, 33);
    traceClearAPI();
    traceEndAPI();
    traceStartAPI(nullptr, 999, -1, -1, 0, 0, true);
    traceSetFileAPI(nullptr);
    traceFormatAPI(nullptr);
    if (id != 0) std::printf("an entry point recorded inside an open\n");
    return zelk::platform::openRegularFile(path, mode);
}

// argv: "reenter", count. Records count routines through buffer changes
// and the log with the hook above set, then reports what was recorded.
int recordWithReenteringOpens(int argc, char** argv) {
    const int count = argc > 2 ? std::atoi(argv[2]) : 100;
    zelk::platform::setOpenHook(openReentering);
    makeRecords(count);
    zelk::platform::setOpenHook(nullptr);
    STraceHeader* h = zelk::TraceInternals::block(*zelk::g_state.trace);
    std::printf("opens>0=%d records=%d traceOn=%d\n", g_reentryOpens > 0 ? 1 : 0,
                h != nullptr ? h->recordCount : -1, traceGetTraceOn());
    return 0;
}


// argv: "disk-full-die", rounds before, while full, after. Records, fills the
// output directory's disk (through several buffer changes), makes room
// again, records on, and dies without ending the trace. Each round's text
// says its phase: "before:i", "full:i", "after:i".
int recordAcrossAFullDiskThenDie(int argc, char** argv) {
    const int counts[3] = {argc > 2 ? std::atoi(argv[2]) : 1, argc > 3 ? std::atoi(argv[3]) : 1,
                           argc > 4 ? std::atoi(argv[4]) : 1};
    const char* phases[3] = {"before", "full", "after"};
    const std::string filler = std::string(zelk::outputDirectory()) + "/filler";
    int id = 0;
    for (int phase = 0; phase < 3; ++phase) {
        if (phase == 1) {
            FILE* file = std::fopen(filler.c_str(), "wb");
            std::vector<char> chunk(4096, 'f');
            while (file != nullptr && std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size() &&
                   std::fflush(file) == 0) {
            }
            if (file != nullptr) std::fclose(file);
        }
        if (phase == 2) std::remove(filler.c_str());
        for (int i = 0; i < counts[phase]; ++i) {
            const std::string text = std::string(phases[phase]) + ":" + std::to_string(i);
            id = traceEntryAPI(id, "diskRoutine", 1, 1, "disk.cpp", 10);
            traceTextAPI(id, i, text.c_str(), 11);
            traceExitAPI(id, i, 12);
        }
    }
    std::fflush(stdout);
    std::_Exit(3);
}


// argv: "dormant", thread count. A client as the C++ helpers make it:
// its threads call in only while traceOn is set, so that a dormant process
// never enters the library by itself. Prints "ready pid=<pid>", then reads
// commands from standard input: "sync" answers "synced" once every thread
// has gone once more round its loop (a thread that finds traceOn 0
// forgets its routine ids, so that the next trace registers them anew under
// its own filters); end of input stops the threads and exits, the unload
// hook ending any trace. On POSIX also "fork" and "reap" (below).
int runDormant(int argc, char** argv) {
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    std::atomic<bool> stop{false};
    std::vector<std::atomic<unsigned>> rounds(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            int levelOne = 0;
            int levelFive = 0;
            while (!stop.load()) {
                if (__atomic_load_n(&traceOn, __ATOMIC_ACQUIRE) != 0) {
                    levelOne = traceEntryAPI(levelOne, "dormantLevelOne", 1, 1, "dormant.cpp", 1);
                    traceTextAPI(levelOne, t, "level one, component 1", 2);
                    traceExitAPI(levelOne, 0, 3);
                    levelFive = traceEntryAPI(levelFive, "dormantLevelFive", 2, 5, "dormant.cpp", 4);
                    traceExitAPI(levelFive, 0, 5);
                } else {
                    levelOne = 0;
                    levelFive = 0;
                }
                rounds[static_cast<size_t>(t)].fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::printf("ready pid=%lu\n", static_cast<unsigned long>(zelk::platform::processId()));
    std::fflush(stdout);
    char line[64];
#ifndef _WIN32
    pid_t paused = -1;
#endif
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
#ifndef _WIN32
        // "fork": one child that exits at once through the unload hook, and
        // one that waits until "reap"; then "forked exit=<the first's
        // status> child=<the second's id>".
        if (std::strncmp(line, "fork", 4) == 0) {
            const pid_t exiting = fork();
            if (exiting == 0) std::exit(0);
            int status = -1;
            waitpid(exiting, &status, 0);
            paused = fork();
            if (paused == 0) {
                for (;;) pause();
            }
            std::printf("forked exit=%d child=%ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                        static_cast<long>(paused));
            std::fflush(stdout);
            continue;
        }
        if (std::strncmp(line, "reap", 4) == 0 && paused > 0) {
            kill(paused, SIGKILL);
            waitpid(paused, nullptr, 0);
            std::printf("reaped\n");
            std::fflush(stdout);
            continue;
        }
#endif
        if (std::strncmp(line, "sync", 4) != 0) continue;
        std::vector<unsigned> seen;
        for (auto& r : rounds) seen.push_back(r.load());
        // Two rounds: the first may have begun before the command came.
        for (size_t i = 0; i < rounds.size(); ++i) {
            while (rounds[i].load() - seen[i] < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("synced\n");
        std::fflush(stdout);
    }
    stop.store(true);
    for (std::thread& w : workers) w.join();
    return 0;
}
}  // namespace

namespace {

// The buffer files ("kx<pid>.<number>") in the output directory now.
int bufferFilesNow() {
    const std::string prefix = "kx" + std::to_string(static_cast<long>(zelk::platform::processId())) + ".";
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(zelk::outputDirectory(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) ++count;
    }
    return count;
}

// argv: "ring", rounds, records per round, then "clear" (a clear after half
// the rounds), or on POSIX "plant-link" / "plant-nobody" (a file this
// process does not own, or a link, planted at buffer 0 first; with
// "plant-nobody" the records are made as "nobody"). Counts the buffer files
// after every round and reports the most seen; the unload hook ends the
// trace.
int recordInRing(int argc, char** argv) {
    if (argc < 4 || zelk::outputDirectory() == nullptr) return 2;
    const int rounds = std::atoi(argv[2]);
    const int perRound = std::atoi(argv[3]);
    const std::string option = argc > 4 ? argv[4] : "";
#ifndef _WIN32
    if (option == "plant-link" || option == "plant-nobody") {
        const std::string path = std::string(zelk::outputDirectory()) + "/kx" +
                                 std::to_string(static_cast<int>(getpid())) + ".0";
        bool planted = false;
        if (option == "plant-link") {
            planted = symlink("victim", path.c_str()) == 0;
        } else if (FILE* file = std::fopen(path.c_str(), "w")) {
            // The owner's alone to write: "nobody" can neither write nor own it.
            planted = std::fputs("planted", file) >= 0 && std::fclose(file) == 0 &&
                      chmod(path.c_str(), 0644) == 0;
        }
        if (!planted || (option == "plant-nobody" && !becomeNobody())) {
            std::perror("plant");
            return 2;
        }
    }
#endif
    int most = 0;
    for (int round = 0; round < rounds; ++round) {
        makeRecords(perRound);
        if (option == "clear" && round == rounds / 2) traceClearAPI();
        const int now = bufferFilesNow();
        if (now > most) most = now;
    }
    std::printf("maxBuffers=%d\n", most);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "config";
    if (command == "reenter") return recordWithReenteringOpens(argc, argv);
    if (command == "chdir") return recordAcrossChdir(argc, argv);
    if (command == "disk-full-die") return recordAcrossAFullDiskThenDie(argc, argv);
    if (command == "dormant") return runDormant(argc, argv);
    if (command == "ring") return recordInRing(argc, argv);
    if (int rc = 0; zelktest::runStreamsCommand(argc, argv, &rc)) return rc;
    if (command == "config") {
        printConfig();
    } else if (command == "records") {
        makeRecords(argc > 2 ? std::atoi(argv[2]) : 1);
        std::printf("traceOn=%d\n", traceGetTraceOn());
    } else if (command == "die") {
        // Records, then the process ends at once, as a crash would: no
        // unload hook, so the trace never ends and the trace file on disk
        // is the one of the last buffer change.
        makeRecords(argc > 2 ? std::atoi(argv[2]) : 1);
        std::fflush(stdout);
        std::_Exit(0);
    } else if (command == "start") {
        // traceStartAPI after load, then records; the unload hook ends it.
        traceStartAPI(argc > 2 ? argv[2] : nullptr, 999, -1, -1, 0, 0, true);
        printConfig();
        makeRecords(1);
    } else if (command == "install") {
        // The install path of a fresh process, then again after the registry
        // changes: the registry file named by ZELKREGISTRY is switched to
        // argv[2] (POSIX), or the direct profile key's ZELKPATH is set to
        // argv[2] (Windows).
        char path[1024];
        int length = tamGetZelkPath(path, sizeof path);
        std::printf("install=%d:%s\n", length, length < 1024 ? path : "");
#ifdef _WIN32
        if (argc > 2) setDirectInstallPath(argv[2]);
#else
        if (argc > 2) setenv("ZELKREGISTRY", argv[2], 1);
#endif
        length = tamGetZelkPath(path, sizeof path);
        std::printf("install=%d:%s", length, length < 1024 ? path : "");
        length = tamGetZelkPath8(path, sizeof path - 1);
        std::printf(" direct=%d:%s\n", length, path);
#ifdef _WIN32
    } else if (command == "notify") {
        deliverNotifications();
    } else if (command == "terminate") {
        endProcessWithHolders(argc, argv);
#else
    } else if (command == "fork") {
        makeRecords(2);
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // The inherited trace is off in the child and never written.
            makeRecords(5);
            std::printf("child traceOn=%d block=%d\n", traceGetTraceOn(),
                        zelk::TraceInternals::block(*zelk::g_state.trace) != nullptr);
            std::fflush(stdout);
            std::exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        makeRecords(1);
        std::printf("parent traceOn=%d\n", traceGetTraceOn());
    } else if (command == "planted") {
        return recordAmongPlantedFiles(argc, argv);
    } else if (command == "forklog") {
        return forkWhileThreadsLog(argc, argv);
    } else if (command == "signals") {
        return recordUnderTimerSignals(argc, argv);
    } else if (command == "foreign") {
        return recordAmongForeignFiles();
    } else if (command == "exec-live" || command == "exec-live-after") {
        return recordThenExecAgain(argc, argv);
#endif
    } else if (zelktest::runCrashCommand(argc, argv)) {
    } else if (zelktest::runDeathCommand(argc, argv)) {
    } else if (zelktest::runDeathWinCommand(argc, argv)) {
    } else if (zelktest::runWatchedCommand(argc, argv)) {
    } else {
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    }
    return 0;
}
