// zelktrace recover [--force] [--no-dump] [PATH]: finishes each trace whose
// process died without ending it, as its end would have: the buffer in the
// live file goes to its numbered buffer file, the control region to the trace
// file, the dump is written (not for a trace made with NFM, nor with
// --no-dump), and the live file is removed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "death_report.h"
#include "format/death_note.h"
#include "format/format.h"
#include "format/live_image.h"
#include "platform/platform.h"
#include "format/records.h"
#include "format/source.h"
#include "format/streams_merge.h"
#include "format/walk.h"
#include "trace/layout.h"
#include "trace/live.h"

namespace zelk::tools {
namespace {

const CommandSyntax kRecover = {
    "recover",
    "[--force] [--no-dump] [PATH]",
    "Finishes the traces whose process died without ending them (a crash, a\n"
    "kill, an exit that skipped the end) from their live files kx<pid>.live, as\n"
    "the end of each trace would have: the records in the live file go to\n"
    "their numbered buffer file (a per-thread trace's: each stream's), the\n"
    "trace file kx<pid>.trc and the dump kx<pid>.fmt are written beside it,\n"
    "and the live file is removed. One line per trace on standard output.\n"
    "\n"
    "A trace made with NFM gets no dump, as its end would have written none;\n"
    "--no-dump writes none for any trace. zelktrace format kx<pid>.trc\n"
    "gives the dump later.\n"
    "\n"
    "PATH is a live file, a trace file (its live file beside it) or a\n"
    "directory (every live file in it, kx<pid>.live and kx<pid>-<n>.live); the\n"
    "working directory by default.\n"
    "\n"
    "Files that are not the live file's trace's (a trace file that ended, or\n"
    "another trace's, or files of another user) are never written over: the\n"
    "trace is then recovered as kx<pid>-<n>.trc (the first n free), with the\n"
    "buffer from the live file only. A live file whose process still runs is\n"
    "left alone, unless --force: then a snapshot of its trace is written as\n"
    "kx<pid>-snapshot<n>.trc, with copies of its finished buffer files, and the\n"
    "live file is kept.\n",
    {{"--force", nullptr, nullptr}, {"--no-dump", nullptr, nullptr}},
    "  0  every trace was recovered (or there was none to recover)\n"
    "  1  a live file could not be read, or a file could not be written\n"
    "  2  usage error\n"
    "  3  recovered, but buffer files were missing, short or damaged; each is\n"
    "     named on standard error\n"
    "  4  a live file's process still runs; it was left as it is\n",
    true,
};

// A recover that finds the lock held by a run that is not the writer waits
// this many times 20 ms for it to finish.
constexpr int kWaitsForAnotherRun = 250;

void collectLiveFile(const char* name, void* context) {
    if (liveFileNameProcess(name, nullptr)) static_cast<std::vector<std::string>*>(context)->push_back(name);
}

// Any name there, a link or a special file included.
bool nameTaken(const std::string& path) {
    platform::FileIdentity identity;
    uint32_t owner = 0;
    return platform::fileIdentity(path.c_str(), &identity) || platform::fileOwner(path.c_str(), &owner);
}

bool writeWhole(const std::string& path, const unsigned char* bytes, int32_t size) {
    FILE* file = platform::openFile(path.c_str(), platform::FileMode::WriteBinary);
    if (file == nullptr) return false;
    const bool written = fwrite(bytes, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size);
    return fclose(file) == 0 && written;
}

// A finished buffer file of the running trace, into a snapshot. False when
// it is there but cannot be copied; a missing one is left out (the dump
// names it).
bool copyBufferFile(const std::string& from, const std::string& to, int32_t bufferSize) {
    FILE* in = platform::openFile(from.c_str(), platform::FileMode::ReadBinary);
    if (in == nullptr) return true;
    std::vector<unsigned char> bytes(static_cast<size_t>(bufferSize));
    const size_t got = readFully(bytes.data(), 1, bytes.size(), in);
    fclose(in);
    return writeWhole(to, bytes.data(), static_cast<int32_t>(got));
}

// The dump beside the trace file, as the end writes it: only for a trace
// with records.
bool writeDump(const std::string& traceFile, Reporter& reporter) {
    const std::string dumpFile = withSuffix(traceFile, ".trc", ".fmt");
    FILE* file = platform::openFile(dumpFile.c_str(), platform::FileMode::WriteText);
    if (file == nullptr) return false;
    ProblemForwarder problems(traceFile, reporter);
    const bool dumped = writeTraceDump(traceFile.c_str(), file, &problems);
    const bool closed = fclose(file) == 0;
    return dumped && closed;
}

// The files recover writes for a trace that died: the finished control
// region and live buffer, and the notice of how the process died as one
// more record after the last, in the live buffer, or in a buffer begun for
// it when that one has no room.
struct FinishedTrace {
    std::vector<unsigned char> control;
    std::vector<unsigned char> buffer;
    std::vector<unsigned char> next;  // empty unless the notice begins a buffer
};

// The timestamp of the last whole record of a buffer image, 0 when none.
uint32_t lastTimestamp(const unsigned char* buffer, int32_t used) {
    uint32_t last = 0;
    walkRecords(buffer, kBufferHeaderSize, used, -1,
                [&](const unsigned char*, const STraceRecord& head, const RecordParts&) {
                    last = head.timestamp;
                    return true;
                });
    return last;
}

void appendDeathNotice(FinishedTrace* files, const DeathNote& note, std::string text) {
    STraceHeader h;
    memcpy(&h, files->control.data(), sizeof h);
    const int32_t bufferSize = h.bufferSize;
    int32_t used = loadLE32(files->buffer.data() + offsetof(STraceBuffer, used));
    // The text is cut to what an empty buffer holds.
    if (bufferSize <= kBufferHeaderSize + kTextOffset + 1) return;
    const size_t room = static_cast<size_t>(bufferSize - kBufferHeaderSize - kTextOffset - 1);
    if (text.size() > room) text.resize(room);
    const int32_t size = static_cast<int32_t>(kTextOffset + text.size() + 1);
    const int slot = note.usable() && note.threadSlot >= 0 && note.threadSlot < kThreadSlots ? note.threadSlot : 0;
    STraceRecord head{};
    head.type = kText;
    head.size = size;
    head.routineId = kNoticeRoutineId;
    head.threadNo = slot;
    head.depth = h.threads[slot].depth;
    head.timestamp = note.usable() ? note.timestamp : lastTimestamp(files->buffer.data(), used);
    std::vector<unsigned char> record(static_cast<size_t>(size), 0);
    memcpy(record.data(), &head, sizeof head);
    storeLE32(record.data() + kTextLengthOffset, static_cast<int32_t>(text.size()));
    memcpy(record.data() + kTextOffset, text.data(), text.size());

    std::vector<unsigned char>* target = &files->buffer;
    if (size > bufferSize - used) {
        // A buffer of its own, numbered after the live one, as a buffer
        // change would have begun it.
        const int32_t sequence = loadLE32(files->buffer.data() + offsetof(STraceBuffer, sequence)) + 1;
        files->next.assign(static_cast<size_t>(bufferSize), 0);
        storeLE32(files->next.data() + offsetof(STraceBuffer, sequence), sequence);
        storeLE32(files->next.data() + offsetof(STraceBuffer, size), bufferSize);
        storeLE32(files->next.data() + offsetof(STraceBuffer, firstRecord), h.recordCount);
        h.bufferCount = sequence + 1;
        target = &files->next;
        used = kBufferHeaderSize;
    }
    memcpy(target->data() + used, record.data(), record.size());
    storeLE32(target->data() + offsetof(STraceBuffer, used), used + size);
    const int32_t inBuffer = loadLE32(target->data() + offsetof(STraceBuffer, recordCount));
    storeLE32(target->data() + offsetof(STraceBuffer, recordCount), inBuffer + 1);
    h.recordCount += 1;
    memcpy(files->control.data(), &h, sizeof h);
}

// "died of SIGSEGV in thread 4713" for the one-line report, "" without a note.
std::string deathInLine(const DeathNote& note) {
    if (!note.usable()) return "";
    std::string line =
        "died of " + deathCauseName(note.system, note.cause) + " in thread " + std::to_string(note.threadId);
    if (note.status == DeathNoteStatus::HandedOn) line += " (the fault was handed to the program's own handler)";
    return line;
}

// A per-thread trace's files as the end writes them: each stream that
// holds records its live buffer as buffer file t<slot>.<n>, the trace file
// the control region and the stream table; the death notice one more entry
// of its thread's stream, after every other record, in a buffer begun for
// it when the live one has no room.
struct FinishedStreams {
    std::vector<unsigned char> control;  // and the table
    std::vector<unsigned char> buffers[kThreadSlots];  // empty: no file
    std::vector<unsigned char> next;                   // the notice's own buffer, when it needs one
    int nextSlot = -1;
};

void appendStreamDeathNotice(FinishedStreams* files, const DeathNote& note, std::string text) {
    STraceHeader h;
    memcpy(&h, files->control.data(), sizeof h);
    const int32_t bufferSize = h.bufferSize;
    const int slot = note.usable() && note.threadSlot >= 0 && note.threadSlot < kThreadSlots ? note.threadSlot : 0;
    unsigned char* table = files->control.data() + h.traceSize;
    SStreamEntry entry;
    memcpy(&entry, table + kStreamEntrySize * slot, sizeof entry);
    uint64_t last = 0;
    uint32_t lastMs = 0;
    for (int s = 0; s < kThreadSlots; ++s) {
        SStreamEntry other;
        memcpy(&other, table + kStreamEntrySize * s, sizeof other);
        last = std::max(last, other.lastTime);
    }
    std::vector<unsigned char>& buffer = files->buffers[slot];
    if (buffer.empty()) {
        // The stream made no record: its live buffer, empty, gets the notice.
        buffer.assign(static_cast<size_t>(bufferSize), 0);
        storeLE32(buffer.data() + offsetof(STraceBuffer, sequence), entry.bufferCount - 1);
        storeLE32(buffer.data() + offsetof(STraceBuffer, size), bufferSize);
        storeLE32(buffer.data() + offsetof(STraceBuffer, firstRecord), entry.recordCount);
        storeLE32(buffer.data() + offsetof(STraceBuffer, used), kBufferHeaderSize);
    }
    int32_t used = loadLE32(buffer.data() + offsetof(STraceBuffer, used));
    walkStreamEntries(buffer.data(), kBufferHeaderSize, used, -1,
                      [&](uint64_t, const unsigned char*, const STraceRecord& head, const RecordParts&) {
                          lastMs = head.timestamp;
                          return true;
                      });
    const size_t room = static_cast<size_t>(bufferSize - kBufferHeaderSize - kStreamTimeSize - kTextOffset - 1);
    if (text.size() > room) text.resize(room);
    const int32_t size = static_cast<int32_t>(kTextOffset + text.size() + 1);
    STraceRecord head{};
    head.type = kText;
    head.size = size;
    head.routineId = kNoticeRoutineId;
    head.threadNo = slot;
    head.depth = entry.depth;
    head.timestamp = note.usable() ? note.timestamp : lastMs;
    std::vector<unsigned char> bytes(static_cast<size_t>(kStreamTimeSize + size), 0);
    const uint64_t time = last + 1;  // after every record made
    memcpy(bytes.data(), &time, sizeof time);
    memcpy(bytes.data() + kStreamTimeSize, &head, sizeof head);
    storeLE32(bytes.data() + kStreamTimeSize + kTextLengthOffset, static_cast<int32_t>(text.size()));
    memcpy(bytes.data() + kStreamTimeSize + kTextOffset, text.data(), text.size());

    std::vector<unsigned char>* target = &buffer;
    if (kStreamTimeSize + size > bufferSize - used) {
        const int32_t sequence = loadLE32(buffer.data() + offsetof(STraceBuffer, sequence)) + 1;
        files->next.assign(static_cast<size_t>(bufferSize), 0);
        storeLE32(files->next.data() + offsetof(STraceBuffer, sequence), sequence);
        storeLE32(files->next.data() + offsetof(STraceBuffer, size), bufferSize);
        storeLE32(files->next.data() + offsetof(STraceBuffer, firstRecord), entry.recordCount);
        files->nextSlot = slot;
        entry.bufferCount = sequence + 1;
        h.bufferCount += 1;
        target = &files->next;
        used = kBufferHeaderSize;
    }
    memcpy(target->data() + used, bytes.data(), bytes.size());
    storeLE32(target->data() + offsetof(STraceBuffer, used), used + static_cast<int32_t>(bytes.size()));
    const int32_t inBuffer = loadLE32(target->data() + offsetof(STraceBuffer, recordCount));
    storeLE32(target->data() + offsetof(STraceBuffer, recordCount), inBuffer + 1);
    entry.recordCount += 1;
    entry.lastTime = time;
    h.recordCount += 1;
    memcpy(table + kStreamEntrySize * slot, &entry, sizeof entry);
    memcpy(files->control.data(), &h, sizeof h);
}

// The lock a run holds on the live file while it works.
struct HeldLock {
    platform::FileHandle handle = platform::kNoFile;
    ~HeldLock() { release(); }
    void release() {
        if (handle != platform::kNoFile) platform::closeFileHandle(handle);
        handle = platform::kNoFile;
    }
};

constexpr int kBusy = -1;  // the lock is held by another run of recover

struct Recovery {
    const std::string& liveFile;
    bool force;
    bool noDump;  // --no-dump
    Reporter& reporter;

    // Why no dump is written for the trace, or null when one is: the writer's
    // NFM (its end would have written none), or --no-dump.
    const char* noDumpReason(const LiveImage& image) const {
        if ((image.header().flags & kLiveNoEndDump) != 0) return "the trace was made with NFM";
        return noDump ? "--no-dump" : nullptr;
    }

    // "; no dump is written (...)" after the one-line report when there is none.
    std::string dumpNote(const LiveImage& image) const {
        const char* why = noDumpReason(image);
        return why != nullptr ? std::string("; no dump is written (") + why + ")" : "";
    }

    std::string name() const { return baseName(liveFile); }

    std::string cannotWrite(const std::string& path) const {
        return "cannot write '" + path + "': " + (errno != 0 ? strerror(errno) : "write error") +
               "; the live file '" + liveFile + "' is kept";
    }

    int recoveredElsewhere() const {
        printf("%s: recovered by another run of recover meanwhile\n", name().c_str());
        return kExitOk;
    }

    int run() const {
        // Gone later: another run removed it. Never there: the name is wrong.
        const bool there = nameTaken(liveFile);
        for (int waited = 0;; ++waited) {
            const int status = attempt(there, waited > 0);
            if (status != kBusy) return status;
            if (waited >= kWaitsForAnotherRun)
                return reporter.failure("'" + liveFile +
                                        "' is held by another run of recover, which has not finished: "
                                        "it is left to that run");
            platform::sleepMs(20);
            if (!nameTaken(liveFile)) return recoveredElsewhere();
        }
    }

    // The stem "dir/kx<pid>" the names of set-aside files start with: the
    // live file's own without its "-<n>".
    std::string baseStem() const { return liveBaseStem(liveFile); }

    // The first stem stemAt(base, n) (n = 1, 2, ...) under which none of
    // the files a recovery writes lies.
    static std::string freeStem(const std::string& base, std::string (*stemAt)(const std::string&, int),
                                int32_t bufferNumber) {
        for (int n = 1;; ++n) {
            const std::string stem = stemAt(base, n);
            const std::string trace = stem + ".trc";
            if (!nameTaken(stem + ".live") && !nameTaken(trace) && !nameTaken(stem + ".fmt") &&
                !nameTaken(bufferFileName(trace, bufferNumber)))
                return stem;
        }
    }

    // Why the files at `stem` are not this trace's to write, or "" when they
    // are: the trace file must be absent or carry the live block's identity,
    // and every file there must belong to the live file's owner.
    std::string notOurs(const LiveImage& image, const std::string& stem) const {
        const std::string trace = stem + ".trc";
        const TraceFileJudgement judged = judgeTraceFile(image, trace.c_str());
        if (judged.relation == TraceFileRelation::Ended) return "the trace file '" + trace + "' holds a trace that ended";
        if (judged.relation == TraceFileRelation::Foreign)
            return "the trace file '" + trace + "' is not this trace's: " + judged.reason;
        uint32_t liveOwner = 0;
        if (!platform::fileOwner(liveFile.c_str(), &liveOwner)) return "";
        std::vector<std::string> written = {trace};
        if (!image.streams()) written.push_back(bufferFileName(trace, image.bufferNumber()));
        for (int slot = 0; image.streams() && slot < kThreadSlots; ++slot) {
            if (!image.streamHoldsRecords(slot)) continue;
            // The notice may begin the next buffer of its stream.
            for (int32_t n = image.streamBufferNumber(slot); n <= image.streamBufferNumber(slot) + 1; ++n)
                written.push_back(streamBufferFileName(trace, slot, n));
        }
        written.push_back(stem + ".fmt");
        for (const std::string& file : written) {
            uint32_t owner = 0;
            if (platform::fileOwner(file.c_str(), &owner) && owner != liveOwner)
                return "'" + file + "' belongs to another user than the live file";
        }
        return "";
    }

    // Writes the finished image under `stem`, and the dump unless its
    // trace is to have none.
    // death: the note of a trace whose process died, told as its last record.
    int writeFiles(const LiveImage& image, const std::string& stem, bool* written,
                   const DeathNote* death = nullptr) const {
        *written = false;
        if (image.streams()) return writeStreamFiles(image, stem, written, death);
        const std::string traceFile = stem + ".trc";
        const std::string bufferFile = bufferFileName(traceFile, image.bufferNumber());
        const STraceHeader& left = *image.control();
        FinishedTrace files;
        files.control.assign(image.controlBytes(), image.controlBytes() + left.traceSize);
        files.buffer.assign(image.buffer(), image.buffer() + left.bufferSize);
        if (death != nullptr) appendDeathNotice(&files, *death, deathReportText(*death));
        const STraceHeader& h = *reinterpret_cast<const STraceHeader*>(files.control.data());
        errno = 0;
        if (!writeWhole(bufferFile, files.buffer.data(), h.bufferSize))
            return reporter.failure(cannotWrite(bufferFile));
        if (!files.next.empty()) {
            const std::string nextFile = bufferFileName(traceFile, image.bufferNumber() + 1);
            if (!writeWhole(nextFile, files.next.data(), h.bufferSize)) return reporter.failure(cannotWrite(nextFile));
        }
        if (!writeWhole(traceFile, files.control.data(), h.traceSize)) return reporter.failure(cannotWrite(traceFile));
        if (h.recordCount != 0 && noDumpReason(image) == nullptr && !writeDump(traceFile, reporter))
            return reporter.failure(cannotWrite(stem + ".fmt"));
        *written = true;
        return kExitOk;
    }

    int writeStreamFiles(const LiveImage& image, const std::string& stem, bool* written,
                         const DeathNote* death) const {
        const std::string traceFile = stem + ".trc";
        const STraceHeader& left = *image.control();
        FinishedStreams files;
        files.control.assign(image.controlBytes(), image.controlBytes() + image.traceFileBytes());
        for (int slot = 0; slot < kThreadSlots; ++slot)
            if (image.streamHoldsRecords(slot))
                files.buffers[slot].assign(image.streamBuffer(slot), image.streamBuffer(slot) + left.bufferSize);
        if (death != nullptr) appendStreamDeathNotice(&files, *death, deathReportText(*death));
        const STraceHeader& h = *reinterpret_cast<const STraceHeader*>(files.control.data());
        errno = 0;
        for (int slot = 0; slot < kThreadSlots; ++slot) {
            if (files.buffers[slot].empty()) continue;
            const int32_t number = loadLE32(files.buffers[slot].data() + offsetof(STraceBuffer, sequence));
            const std::string file = streamBufferFileName(traceFile, slot, number);
            if (!writeWhole(file, files.buffers[slot].data(), h.bufferSize)) return reporter.failure(cannotWrite(file));
        }
        if (files.nextSlot >= 0) {
            const int32_t number = loadLE32(files.next.data() + offsetof(STraceBuffer, sequence));
            const std::string file = streamBufferFileName(traceFile, files.nextSlot, number);
            if (!writeWhole(file, files.next.data(), h.bufferSize)) return reporter.failure(cannotWrite(file));
        }
        if (!writeWhole(traceFile, files.control.data(), static_cast<int32_t>(files.control.size())))
            return reporter.failure(cannotWrite(traceFile));
        if (h.recordCount != 0 && noDumpReason(image) == nullptr && !writeDump(traceFile, reporter))
            return reporter.failure(cannotWrite(stem + ".fmt"));
        *written = true;
        return kExitOk;
    }

    // The buffers that hold the process's records. Every stream of a
    // per-thread trace begins a buffer at the start; one that never recorded
    // has no file, and is not counted.
    static int32_t recordBuffers(const LiveImage& image) {
        if (!image.streams()) return image.control()->bufferCount;
        int32_t buffers = 0;
        for (int slot = 0; slot < kThreadSlots; ++slot)
            if (image.streamHoldsRecords(slot)) buffers += image.streamBufferNumber(slot) + 1;
        return buffers;
    }

    // --force on a running trace: its files are the writer's, so the
    // snapshot goes under a stem of its own, with copies of the buffer
    // files the trace finished, so that it reads on its own.
    int snapshot(const LiveImage& image) const {
        const std::string ownStem = withSuffix(liveFile, ".live", "");
        const std::string stem = freeStem(baseStem(), snapshotStem, image.bufferNumber());
        const std::string traceFile = stem + ".trc";
        const STraceHeader& h = *image.control();
        const bool buffersOurs = notOurs(image, ownStem).empty();
        const int before = reporter.incompleteCount();
        errno = 0;
        // Buffers dropped by KEP are not copied, even while one is still there.
        DroppedBuffers dropped;
        const int32_t firstKept = droppedBuffers(&h, &dropped) ? dropped.last + 1 : 0;
        for (int32_t n = firstKept; buffersOurs && !image.streams() && n < image.bufferNumber(); ++n) {
            const std::string to = bufferFileName(traceFile, n);
            if (!copyBufferFile(bufferFileName(ownStem + ".trc", n), to, h.bufferSize))
                return reporter.failure(cannotWrite(to));
        }
        // A per-thread trace's finished stream files, KEP's newest of each.
        for (int slot = 0; buffersOurs && image.streams() && slot < kThreadSlots; ++slot) {
            const int32_t live = image.streamBufferNumber(slot);
            const int32_t keep = static_cast<int32_t>(h.reserved);
            for (int32_t n = keep > 0 && live >= keep ? live - keep + 1 : 0; n < live; ++n) {
                const std::string to = streamBufferFileName(traceFile, slot, n);
                if (!copyBufferFile(streamBufferFileName(ownStem + ".trc", slot, n), to, h.bufferSize))
                    return reporter.failure(cannotWrite(to));
            }
        }
        bool written = false;
        const int status = writeFiles(image, stem, &written);
        if (!written) return status;
        printf("%s: process %u still runs: a snapshot of its trace is written as '%s': %d records in %d "
               "buffers, %d from the live file%s; the live file is kept\n",
               name().c_str(), image.header().processId, baseName(traceFile).c_str(), h.recordCount,
               recordBuffers(image), image.bufferRecords(), dumpNote(image).c_str());
        return reporter.incompleteCount() != before ? kExitIncomplete : kExitOk;
    }

    // otherRunSeen: an earlier attempt found another run holding the file.
    int attempt(bool wasThere, bool otherRunSeen) const {
        HeldLock lock;
        errno = 0;
        const platform::FileLockState state = platform::tryLockFile(liveFile.c_str(), &lock.handle);
        if (wasThere && state == platform::FileLockState::Unknown && errno == ENOENT) return recoveredElsewhere();
        // On Windows a file that the other run is removing cannot be opened
        // until its last handle closes: it is still that run's.
        if (otherRunSeen && state == platform::FileLockState::Unknown && errno == EACCES) return kBusy;
        LiveImage image;
        uint32_t namedProcess = 0;
        const bool named = liveFileNameProcess(liveFile.c_str(), &namedProcess);
        if (!image.read(liveFile.c_str())) {
            if (wasThere && image.status() == LiveImageStatus::CannotOpen && image.errnoValue() == ENOENT)
                return recoveredElsewhere();
            if (image.unfinished() && state == platform::FileLockState::Taken && named &&
                !platform::processRunning(namedProcess) && platform::removeFile(liveFile.c_str())) {
                // A start cut short before the file was whole (an older
                // library made it in place): nothing in it to recover.
                printf("%s: an unfinished live file (%s) of process %u, which is gone: removed\n",
                       name().c_str(), image.reason(), namedProcess);
                return kExitOk;
            }
            return reporter.failure(describeLiveImage(liveFile, image));
        }
        const uint32_t processId = image.header().processId;
        if (named && processId != namedProcess)
            return reporter.failure("'" + liveFile + "' holds the trace of process " + std::to_string(processId) +
                                    ", not of the process " + std::to_string(namedProcess) +
                                    " its name gives: it is left as it is");
        if (image.ended()) {
            // Its end wrote every file, then stopped before removing it.
            platform::removeFile(liveFile.c_str());
            printf("%s: process %u ended its trace; the live file is removed\n", name().c_str(), processId);
            return kExitOk;
        }
        // Taken: no process image maps the file any more. Held: its writer
        // runs, unless its process is gone: then another run of recover
        // holds it. Unknown: the process tells.
        const LiveWriterProbe writer = judgeLiveWriter(state, image.header());
        if (state == platform::FileLockState::Held && !writer.processRuns) return kBusy;
        const bool running = writer.running;
        if (running && !force) {
            reporter.failure("process " + std::to_string(processId) + " of '" + liveFile +
                             "' is still running: its trace is left as it is (--force writes a snapshot)");
            return kExitRunning;
        }
        if (running) return snapshot(image);

        const std::string ownStem = withSuffix(liveFile, ".live", "");
        const std::string why = notOurs(image, ownStem);
        // Never over another trace's files: under a set-aside stem, with the
        // one buffer the live file vouches for.
        const std::string stem = why.empty() ? ownStem : freeStem(baseStem(), setAsideStem, image.bufferNumber());
        const int before = reporter.incompleteCount();
        bool written = false;
        // Read while the lock keeps the file: how the process died.
        const DeathNote death = readDeathNoteFile(liveFile.c_str());
        const int status = writeFiles(image, stem, &written, &death);
        if (!written) return status;
        platform::removeFile(liveFile.c_str());
        // The counts of the records the process left, the notice not among them.
        const STraceHeader& h = *image.control();
        const std::string died = deathInLine(death);
        if (why.empty() && !died.empty()) {
            printf("%s: process %u %s: %d records in %d buffers, %d from the live file%s\n", name().c_str(),
                   processId, died.c_str(), h.recordCount, recordBuffers(image), image.bufferRecords(),
                   dumpNote(image).c_str());
        } else if (why.empty()) {
            printf("%s: process %u: %d records in %d buffers, %d from the live file%s\n", name().c_str(),
                   processId, h.recordCount, recordBuffers(image), image.bufferRecords(), dumpNote(image).c_str());
        } else {
            printf("%s: process %u%s%s: %s, so it is recovered as '%s' with the buffer of the live file only: %d "
                   "records in %d buffers, %d from the live file%s\n",
                   name().c_str(), processId, died.empty() ? "" : " ", died.c_str(), why.c_str(),
                   baseName(stem + ".trc").c_str(), h.recordCount, recordBuffers(image), image.bufferRecords(),
                   dumpNote(image).c_str());
        }
        return reporter.incompleteCount() != before ? kExitIncomplete : kExitOk;
    }
};

// The live files PATH names: itself, the one beside a trace file, or those
// of a directory. False when a directory cannot be listed.
bool findLiveFiles(const std::string& path, std::vector<std::string>* found) {
    if (endsWith(path, ".live")) {
        found->push_back(path);
        return true;
    }
    if (endsWith(path, ".trc")) {
        // A trace file without a live file beside it has nothing to recover.
        const std::string live = withSuffix(path, ".trc", ".live");
        if (FILE* file = platform::openFile(live.c_str(), platform::FileMode::ReadBinary)) {
            fclose(file);
            found->push_back(live);
        }
        return true;
    }
    std::vector<std::string> names;
    if (!platform::listDirectory(path.c_str(), collectLiveFile, &names)) return false;
    std::sort(names.begin(), names.end());
    const bool separated = !path.empty() && (path.back() == '/' || path.back() == platform::pathSeparator());
    for (const std::string& name : names)
        found->push_back(separated ? path + name : path + platform::pathSeparator() + name);
    return true;
}

}  // namespace

int runRecover(int argc, char** argv) {
    const ParsedCommand command = parseCommand(kRecover, argc, argv);
    if (command.outcome == ParsedCommand::Outcome::Help) {
        printHelp(kRecover, stdout);
        return kExitOk;
    }
    if (command.outcome != ParsedCommand::Outcome::Run) return kExitUsage;

    Reporter reporter(kRecover.name);
    const std::string path = command.traceFile.empty() ? "." : command.traceFile;
    std::vector<std::string> liveFiles;
    if (!findLiveFiles(path, &liveFiles))
        return reporter.failure("cannot list the directory '" + path + "'");
    if (liveFiles.empty()) {
        printf("no live files in '%s': nothing to recover\n", path.c_str());
        return kExitOk;
    }
    int status = kExitOk;
    for (const std::string& liveFile : liveFiles) {
        const int result = Recovery{liveFile, command.has("--force"), command.has("--no-dump"), reporter}.run();
        // The worst outcome decides: a refusal, then a failure, then gaps.
        auto rank = [](int s) { return s == kExitRunning ? 3 : s == kExitUnreadable ? 2 : s == kExitIncomplete ? 1 : 0; };
        if (rank(result) > rank(status)) status = result;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) return reporter.failure("cannot write to standard output");
    return status;
}

}  // namespace zelk::tools
