// zelktrace watch PATH: the records of a running trace, as they are made, in
// the dump's text, like `tail -f`.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "live_watch.h"
#include "platform/platform.h"
#include "format/records.h"

namespace zelk::tools {
namespace {

constexpr const char* kTag = "zelktrace watch: ";

// Exit statuses of watch beside the shared ones.
constexpr int kExitDied = 4;          // the traced process died without ending its trace
constexpr int kExitInterrupted = 130; // Ctrl-C, as a shell reports a SIGINT

constexpr int kDefaultIntervalMs = 10;
// How often an idle watcher asks whether the traced process still runs.
constexpr uint32_t kLivenessCheckMs = 100;
// How long printed records may wait in the output's buffer while more come.
constexpr uint32_t kFlushMs = 10;
// The output's buffer: records are written out in pieces of this size.
constexpr size_t kOutputBuffer = size_t{64} << 10;
// How long a buffer change under way is looked at again at once, before the
// watch pauses a millisecond between looks: a trace that changes buffers
// thousands of times a second is in the middle of one much of the time.
constexpr uint32_t kChangeSpinMs = 2;
// How long after the end of a trace a process that goes on running may take
// to start its next one, for the watcher to follow it.
constexpr uint32_t kNewTraceGraceMs = 3000;

const char* const kWatchExitStatus =
    "  0    the trace ended; every record was shown\n"
    "  1    PATH is not a live trace that can be read\n"
    "  2    usage error\n"
    "  3    the trace ended, but records were missing (each gap is named)\n"
    "  4    the traced process died without ending its trace: run\n"
    "       'zelktrace recover' on its live file\n"
    "  130  interrupted (Ctrl-C)\n";

const CommandSyntax kWatch = {
    "watch",
    "[--from-start] [--thread TID] [--component NAME|N] [--errors] [--interval MS] PATH",
    "Prints every record of a running trace as it is made, in the text of the\n"
    "dump (the same lines as kx<pid>.fmt), in order, like 'tail -f'. PATH is a live\n"
    "file kx<pid>.live, a trace file kx<pid>.trc (its live file beside it), or a\n"
    "directory: then the most recently written live trace in it whose process\n"
    "runs, or, when there is none yet, the first one to start there.\n"
    "\n"
    "The traced program pays nothing for it: the live file is only read, and no\n"
    "lock of the trace is taken. Records of buffers that filled before they could\n"
    "be read come from their buffer files kx<pid>.0, kx<pid>.1, ...\n"
    "\n"
    "Options:\n"
    "  --from-start        print the records already made too (default: from the\n"
    "                      next one on)\n"
    "  --thread TID        only records of that thread (the TID of the head line)\n"
    "  --component NAME|N  only records of routines of that component\n"
    "  --errors            only errors and assertions\n"
    "  --interval MS       how long to wait between looks when nothing is new\n"
    "                      (default 10)\n"
    "\n"
    "Notes (the trace was cleared, records that could not be read, how it ended)\n"
    "go to standard error. A process that ends its trace and starts a new one\n"
    "within 3 seconds is followed into it.\n",
    {{"--from-start", nullptr, nullptr},
     {"--thread", nullptr, "TID"},
     {"--component", nullptr, "NAME|N"},
     {"--errors", nullptr, nullptr},
     {"--interval", nullptr, "MS"}},
    kWatchExitStatus,
};

struct WatchOptions {
    std::string path;
    bool fromStart = false;
    int intervalMs = kDefaultIntervalMs;
    WatchFilter filter;
};

int badValue(const std::string& text) {
    Reporter(kWatch.name).usageError(text);
    printUsageLine(kWatch, stderr);
    return kExitUsage;
}

// Parses the command line; returns -1 to run, else the exit status.
int parseOptions(int argc, char** argv, WatchOptions* options) {
    const ParsedCommand command = parseCommand(kWatch, argc, argv);
    if (command.outcome == ParsedCommand::Outcome::Help) {
        printHelp(kWatch, stdout);
        return kExitOk;
    }
    if (command.outcome != ParsedCommand::Outcome::Run) return kExitUsage;
    options->path = command.traceFile;
    options->fromStart = command.has("--from-start");
    options->filter.errorsOnly = command.has("--errors");
    int64_t number = 0;
    for (const auto& [name, value] : command.values) {
        if (name == "--thread") {
            if (!parseNumber(value, 0, UINT32_MAX, &number))
                return badValue("--thread takes a thread id, not '" + value + "'");
            options->filter.byThread = true;
            options->filter.threadId = static_cast<uint32_t>(number);
        } else if (name == "--component") {
            if (!parseComponent(value, &options->filter.component))
                return badValue("--component takes a component's name or number, not '" + value + "'");
            options->filter.byComponent = true;
        } else if (name == "--interval") {
            if (!parseNumber(value, 1, 60000, &number))
                return badValue("--interval takes milliseconds from 1 to 60000, not '" + value + "'");
            options->intervalMs = static_cast<int>(number);
        }
    }
    return -1;
}

// What the watch says goes to standard error as it comes, after the records
// before it. Records left out are problems and count for the exit status;
// the rest (a clear, records dropped by KEP, how the watch ends) are notes.
void say(const std::string& text) {
    fflush(stdout);
    fprintf(stderr, "%s%s\n", kTag, text.c_str());
}

class NotePrinter : public WatchListener {
public:
    explicit NotePrinter(Reporter& reporter) : reporter_(reporter) {}
    void onNote(const WatchNote& note) override {
        fflush(stdout);
        // Records dropped by KEP are the trace's design, not a fault.
        if (note.kind == WatchNoteKind::Cleared || note.kind == WatchNoteKind::RecordsDropped) say(note.text);
        else reporter_.incomplete(note.text);
    }

private:
    Reporter& reporter_;
};

bool isDirectory(const std::string& path) {
    return platform::listDirectory(path.c_str(), [](const char*, void*) {}, nullptr);
}

// What PATH names: the live file to follow (waiting in a directory until
// one starts, and then setting *startedLater), or "" with the exit status in
// *status.
std::string resolveLiveFile(const WatchOptions& options, int* status, bool* startedLater) {
    const std::string& path = options.path;
    *startedLater = false;
    if (isDirectory(path)) {
        bool told = false;
        while (!platform::interruptRequested()) {
            std::string live = newestLiveFile(path);
            if (!live.empty()) {
                *startedLater = told;
                return live;
            }
            if (!told) {
                say("waiting for a trace to start in '" + path + "'");
                told = true;
            }
            platform::sleepMs(options.intervalMs);
        }
        say("interrupted");
        *status = kExitInterrupted;
        return "";
    }
    if (looksLive(path)) return path;
    const std::string live = endsWith(path, ".live") ? path : liveFileOfTraceFile(path);
    errno = 0;
    FILE* probe = platform::openFile(live.c_str(), platform::FileMode::ReadBinary);
    if (probe != nullptr) {
        fclose(probe);
        return live;
    }
    // Something stands at the name that is not a file to read (a FIFO, a
    // link): named for what it is, as the other commands name it.
    const int error = errno;
    if (error != 0 && error != ENOENT) {
        *status = Reporter(kWatch.name)
                      .failure("cannot read '" + live + "': " + platform::openErrorText(error));
        return "";
    }
    *status = Reporter(kWatch.name)
                  .failure("no running trace at '" + path + "': there is no live file '" + live +
                           "' (the trace has ended, or it keeps no binary files); 'zelktrace format' "
                           "shows an ended trace");
    return "";
}

enum class Outcome { Ended, Died, Interrupted, Unreadable };

// Follows one trace until it ends, its process dies or Ctrl-C. While
// records come, the watch looks again at once and writes them out in large
// pieces; what it printed reaches the output before it pauses, and at the
// latest after kFlushMs.
Outcome follow(LiveWatcher& watcher, const WatchOptions& options) {
    uint32_t lastCheck = platform::nowMs();
    uint32_t lastFlush = lastCheck;
    bool changing = false;
    uint32_t changingSince = 0;
    for (;;) {
        if (platform::interruptRequested()) return Outcome::Interrupted;
        const WatchState state = watcher.step();
        if (watcher.problem() != LiveFileProblem::None) return Outcome::Unreadable;
        if (state == WatchState::Ended) return Outcome::Ended;
        const uint32_t now = platform::nowMs();
        if (watcher.madeProgress()) {
            changing = false;
            if (now - lastFlush >= kFlushMs) {
                fflush(stdout);
                lastFlush = now;
            }
            continue;
        }
        if (watcher.changing()) {
            if (!changing) changingSince = now;
            changing = true;
            if (now - changingSince < kChangeSpinMs && now - lastFlush < kFlushMs) continue;
        } else {
            changing = false;
        }
        fflush(stdout);
        lastFlush = now;
        if (lastFlush - lastCheck >= kLivenessCheckMs) {
            lastCheck = lastFlush;
            if (watcher.writerGone()) {
                // Every record its files and its live file hold, then the end.
                const WatchState last = watcher.finishAfterDeath();
                fflush(stdout);
                if (watcher.problem() != LiveFileProblem::None) return Outcome::Unreadable;
                return last == WatchState::Ended ? Outcome::Ended : Outcome::Died;
            }
        }
        platform::sleepMs(watcher.changing() ? 1 : options.intervalMs);
    }
}

// Start marks that may be the same process's: equal, or one unknown (0).
bool sameStartMark(uint64_t a, uint64_t b) { return a == 0 || b == 0 || a == b; }

// After an end: the process's next trace at the same path, when it starts
// one soon; false when it ends, or starts none in time. The process is the
// ended trace's by its id and start mark: another process that got the id
// since is not followed.
bool waitForNewTrace(const std::string& livePath, const SLiveHeader& ended, const WatchOptions& options) {
    const uint32_t since = platform::nowMs();
    while (platform::nowMs() - since < kNewTraceGraceMs && !platform::interruptRequested()) {
        LiveWatcher candidate(livePath, nullptr, options.filter, true, nullptr);
        if (candidate.open() && !candidate.ended() && candidate.processId() == ended.processId &&
            sameStartMark(candidate.header().processStart, ended.processStart))
            return true;
        if (!liveProcessRuns(ended)) return false;
        platform::sleepMs(options.intervalMs);
    }
    return false;
}

// One trace, followed from its live file to its end. The watcher lets go of
// the file on return: the process may remove it only once no one maps it
// (Windows).
struct TraceWatched {
    Outcome outcome = Outcome::Unreadable;
    uint32_t processId = 0;
    SLiveHeader header{};  // the live header the trace was read with
};

TraceWatched watchTrace(const std::string& livePath, bool fromStart, const WatchOptions& options,
                        Reporter& reporter) {
    TraceWatched result;
    NotePrinter notes(reporter);
    LiveWatcher watcher(livePath, stdout, options.filter, fromStart, &notes);
    if (watcher.open()) {
        result.outcome = follow(watcher, options);
        fflush(stdout);
    }
    if (result.outcome == Outcome::Unreadable)
        reporter.failure("cannot watch '" + livePath + "': " + watcher.problemText());
    result.processId = watcher.processId();
    result.header = watcher.header();
    return result;
}

}  // namespace

int runWatch(int argc, char** argv) {
    WatchOptions options;
    const int parsed = parseOptions(argc, argv, &options);
    if (parsed >= 0) return parsed;
    platform::catchInterrupt();
    static char output[kOutputBuffer];
    setvbuf(stdout, output, _IOFBF, sizeof output);

    int status = kExitOk;
    bool startedLater = false;
    const std::string livePath = resolveLiveFile(options, &status, &startedLater);
    if (livePath.empty()) return status;

    Reporter reporter(kWatch.name);
    // A trace that started while the watch waited made all its records after
    // the watch began: every one of them is shown.
    bool fromStart = options.fromStart || startedLater;
    for (;;) {
        const TraceWatched watched = watchTrace(livePath, fromStart, options, reporter);
        const std::string pid = std::to_string(watched.processId);
        switch (watched.outcome) {
            case Outcome::Interrupted:
                say("interrupted");
                return kExitInterrupted;
            case Outcome::Unreadable:
                return kExitUnreadable;
            case Outcome::Died: {
                reporter.incomplete("process " + pid +
                                    " died without ending its trace; every record its files held is shown: "
                                    "run 'zelktrace recover " + livePath + "' to finish the trace");
                return kExitDied;
            }
            case Outcome::Ended:
                break;
        }
        if (!waitForNewTrace(livePath, watched.header, options)) {
            say("the trace of process " + pid + " ended");
            return reporter.exitStatus();
        }
        say("process " + pid + " started a new trace: record numbers start again at 0");
        fromStart = true;
    }
}

}  // namespace zelk::tools
