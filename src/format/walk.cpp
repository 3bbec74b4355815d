// Reading a trace back: header checks, record bounds and the walk over the
// buffer files.
#include "format/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "record/record.h"
#include "trace/access.h"
#include "trace/trace.h"

namespace zelk {
namespace {

// readBuffer derives buffer file names in a work area of this size and
// takes trace file names of 4 to 2038 characters only.
constexpr size_t kNameArea = 2048;
constexpr size_t kMinTraceNameLength = 4;
constexpr size_t kMaxTraceNameLength = 2038;
constexpr size_t kReplacedSuffixLength = 3;  // "a.trc" -> "a." + number

// With a directory that cannot be listed, buffer files are tried one by one;
// this many misses in a row end the search (a damaged bufferCount can claim
// two billion buffers).
constexpr int32_t kProbeGap = 1024;

inline uint16_t loadLE16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Finds the narrow text's terminator inside [offset, size).
bool narrowTextFits(const unsigned char* record, int32_t size, int32_t offset, int32_t* units) {
    if (offset >= size) return false;
    const void* zero = memchr(record + offset, 0, static_cast<size_t>(size - offset));
    if (zero == nullptr) return false;
    *units = static_cast<int32_t>(static_cast<const unsigned char*>(zero) - (record + offset));
    return true;
}

// Finds the wide text's terminating unit inside [offset, size).
bool wideTextFits(const unsigned char* record, int32_t size, int32_t offset, int32_t* units) {
    for (int64_t at = offset; at + 2 <= size; at += 2) {
        if (loadLE16(record + at) == 0) {
            *units = static_cast<int32_t>((at - offset) / 2);
            return true;
        }
    }
    return false;
}

bool textFits(const unsigned char* record, int32_t size, TextKind kind, int32_t offset,
              int32_t* units) {
    return kind == TextKind::Wide ? wideTextFits(record, size, offset, units)
                                  : narrowTextFits(record, size, offset, units);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The buffer numbers found in a directory listing.
struct Candidates {
    const char* prefix;
    size_t prefixLength;
    int32_t bufferCount;
    int32_t* numbers;
    size_t count;
    size_t capacity;
    bool failed;
};

// "kx12.7" -> 7 for the prefix "kx12.", when 7 is below bufferCount. Only
// the text "%d" gives for the number matches, so "kx12.07" is not buffer 7.
// The prefix is compared without case: on a file system that ignores case
// it matches the name readBuffer opens; elsewhere the open simply fails.
void collectCandidate(const char* name, void* context) {
    Candidates& c = *static_cast<Candidates*>(context);
    if (c.failed) return;
    for (size_t i = 0; i < c.prefixLength; ++i) {
        if (name[i] == '\0' || lowerAscii(name[i]) != lowerAscii(c.prefix[i])) return;
    }
    const char* digits = name + c.prefixLength;
    if (!isDigit(digits[0]) || (digits[0] == '0' && digits[1] != '\0')) return;
    int64_t number = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (!isDigit(*p)) return;
        number = number * 10 + (*p - '0');
        if (number >= c.bufferCount) return;
    }
    if (c.count == c.capacity) {
        const size_t grown = c.capacity == 0 ? 64 : c.capacity * 2;
        void* more = realloc(c.numbers, grown * sizeof(int32_t));
        if (more == nullptr) {
            c.failed = true;
            return;
        }
        c.numbers = static_cast<int32_t*>(more);
        c.capacity = grown;
    }
    c.numbers[c.count++] = static_cast<int32_t>(number);
}

// The walk over the buffer files of one trace file.
class BufferWalk {
public:
    BufferWalk(CZelkTrace& loaded, const char* traceFileName, TraceVisitor& visitor)
        : loaded_(loaded), traceFileName_(traceFileName), visitor_(visitor) {
        const STraceHeader* h = zelk::TraceInternals::block(loaded);
        bufferCount_ = h->bufferCount;
        bufferSize_ = h->bufferSize;
    }
    ~BufferWalk() { free(scratch_); }
    BufferWalk(const BufferWalk&) = delete;
    BufferWalk& operator=(const BufferWalk&) = delete;

    void run() {
        if (bufferCount_ <= 0) return;
        const size_t length = strlen(traceFileName_);
        if (length < kMinTraceNameLength || length > kMaxTraceNameLength) {
            missing(0, bufferCount_ - 1);  // readBuffer opens nothing for such a name
            flushMissing();
            return;
        }
        baseLength_ = length - kReplacedSuffixLength;
        memcpy(path_, traceFileName_, baseLength_);
        path_[baseLength_] = '\0';
        if (!walkListed()) walkProbing();
        flushMissing();
    }

private:
    enum class Outcome { Read, Missing, Other, Stop };

    // Lists the directory once and visits the buffer files found there.
    // False when the directory cannot be listed.
    bool walkListed() {
        char directory[kNameArea];
        size_t prefixStart = 0;
        const char separator = platform::pathSeparator();
        size_t cut = baseLength_;
        while (cut > 0 && path_[cut - 1] != '/' && path_[cut - 1] != separator) --cut;
        if (cut == 0) {
            strcpy(directory, ".");
        } else {
            prefixStart = cut;
            // Keep the separator of a root ("/", "C:\") so the root is listed,
            // not the drive's current directory.
            size_t directoryLength = cut - 1;
            if (directoryLength == 0 || path_[directoryLength - 1] == ':') directoryLength = cut;
            memcpy(directory, path_, directoryLength);
            directory[directoryLength] = '\0';
        }

        Candidates found{path_ + prefixStart, baseLength_ - prefixStart, bufferCount_, nullptr, 0, 0,
                         false};
        const bool listed = platform::listDirectory(directory, collectCandidate, &found);
        if (!listed || found.failed) {
            free(found.numbers);
            return false;
        }
        std::sort(found.numbers, found.numbers + found.count);
        const size_t unique =
            static_cast<size_t>(std::unique(found.numbers, found.numbers + found.count) - found.numbers);

        int32_t next = 0;  // the lowest number not yet accounted for
        for (size_t i = 0; i < unique; ++i) {
            const int32_t number = found.numbers[i];
            if (number > next) missing(next, number - 1);
            if (visit(number) == Outcome::Stop) {
                free(found.numbers);
                return true;
            }
            next = number + 1;
        }
        if (next < bufferCount_) missing(next, bufferCount_ - 1);
        free(found.numbers);
        return true;
    }

    // Tries the buffer files one by one, up to kProbeGap misses in a row.
    void walkProbing() {
        int32_t misses = 0;
        for (int32_t number = 0; number < bufferCount_; ++number) {
            const Outcome outcome = visit(number);
            if (outcome == Outcome::Stop) return;
            misses = outcome == Outcome::Missing ? misses + 1 : 0;
            if (misses >= kProbeGap && number + 1 < bufferCount_) {
                missing(number + 1, bufferCount_ - 1);
                return;
            }
        }
    }

    Outcome visit(int32_t number) {
        snprintf(path_ + baseLength_, kNameArea - baseLength_, "%d", number);
        if (scratch_ == nullptr) {
            // Allocate bufferSize bytes only once a file that large exists:
            // a damaged header can ask for gigabytes.
            const Outcome why = inspect(number);
            if (why != Outcome::Read) return why;
            scratch_ = static_cast<unsigned char*>(malloc(static_cast<size_t>(bufferSize_)));
            if (scratch_ == nullptr) {
                flushMissing();
                BufferProblem problem = baseProblem(BufferProblemKind::NoMemory, number);
                visitor_.onProblem(problem);
                return Outcome::Stop;
            }
        }
        if (!zelk::TraceInternals::readBuffer(loaded_, traceFileName_,
                                         reinterpret_cast<STraceBuffer*>(scratch_), number)) {
            const Outcome why = inspect(number);
            if (why == Outcome::Read) {  // it was whole a moment ago
                flushMissing();
                BufferProblem problem = baseProblem(BufferProblemKind::Unreadable, number);
                visitor_.onProblem(problem);
                return Outcome::Other;
            }
            return why;
        }
        flushMissing();
        visitor_.onBuffer(number, scratch_, bufferSize_);
        return Outcome::Read;
    }

    // Opens buffer file `number` (its name is in path_) to learn whether it
    // is there and whole; reports it when not. Read means it has at least
    // bufferSize bytes.
    Outcome inspect(int32_t number) {
        errno = 0;
        FILE* file = platform::openFile(path_, platform::FileMode::ReadBinary);
        if (file == nullptr) {
            const int error = errno;
            if (error == ENOENT || error == 0) {
                missing(number, number);
                return Outcome::Missing;
            }
            flushMissing();
            BufferProblem problem = baseProblem(BufferProblemKind::Unreadable, number);
            problem.errnoValue = error;
            visitor_.onProblem(problem);
            return Outcome::Other;
        }
        const int64_t length = fileLength(file);
        fclose(file);
        if (length >= bufferSize_) return Outcome::Read;
        flushMissing();
        BufferProblem problem = baseProblem(BufferProblemKind::Short, number);
        problem.fileBytes = length;
        visitor_.onProblem(problem);
        return Outcome::Other;
    }

    BufferProblem baseProblem(BufferProblemKind kind, int32_t number) const {
        BufferProblem problem;
        problem.kind = kind;
        problem.first = number;
        problem.last = number;
        problem.bufferSize = bufferSize_;
        return problem;
    }

    // Missing buffers are reported as ranges, so that a huge bufferCount
    // gives one report, not one per number.
    void missing(int32_t first, int32_t last) {
        if (pendingMissing_ && missingLast_ + 1 == first) {
            missingLast_ = last;
            return;
        }
        flushMissing();
        pendingMissing_ = true;
        missingFirst_ = first;
        missingLast_ = last;
    }

    void flushMissing() {
        if (!pendingMissing_) return;
        pendingMissing_ = false;
        BufferProblem problem = baseProblem(BufferProblemKind::Missing, missingFirst_);
        problem.last = missingLast_;
        visitor_.onProblem(problem);
    }

    CZelkTrace& loaded_;
    const char* traceFileName_;
    TraceVisitor& visitor_;
    int32_t bufferCount_ = 0;
    int32_t bufferSize_ = 0;
    unsigned char* scratch_ = nullptr;
    char path_[kNameArea] = {};
    size_t baseLength_ = 0;
    bool pendingMissing_ = false;
    int32_t missingFirst_ = 0;
    int32_t missingLast_ = 0;
};

}  // namespace

// ---- The trace file --------------------------------------------------------------

TraceFileCheck checkTraceFile(const char* traceFileName) {
    TraceFileCheck check;
    if (traceFileName == nullptr) return check;
    errno = 0;
    FILE* file = platform::openFile(traceFileName, platform::FileMode::ReadBinary);
    if (file == nullptr) {
        check.status = TraceFileStatus::CannotOpen;
        check.errnoValue = errno;
        return check;
    }
    check.fileBytes = fileLength(file);
    STraceHeader h;
    errno = 0;
    const size_t got = readFully(&h, 1, sizeof h, file);
    const int readError = ferror(file) ? errno : 0;  // a directory opens, then fails to read
    fclose(file);
    if (got != sizeof h) {
        check.status = readError != 0 ? TraceFileStatus::CannotOpen : TraceFileStatus::TooShort;
        check.errnoValue = readError;
        return check;
    }
    check.traceSize = h.traceSize;
    const int64_t tokenStart = int64_t{kHeaderSize} + int64_t{kRoutineEntrySize} * h.routineCapacity;
    if (h.traceSize < kHeaderSize) {
        check.reason = "its traceSize is below the size of the header itself";
    } else if (h.routineCapacity < 0 || tokenStart > h.traceSize) {
        check.reason = "its routine table does not fit in its traceSize";
    } else if (h.tokenLimit < tokenStart || h.tokenLimit > h.traceSize || h.tokenNext < tokenStart ||
               h.tokenNext > h.tokenLimit) {
        check.reason = "its token area lies outside its traceSize";
    } else if (h.bufferSize < kBufferHeaderSize) {
        check.reason = "its bufferSize is below the 20-byte buffer header";
    }
    if (check.reason[0] != '\0') {
        check.status = TraceFileStatus::NotTrace;
    } else if (check.fileBytes < h.traceSize) {
        check.status = TraceFileStatus::Truncated;
    } else {
        check.status = TraceFileStatus::Loadable;
    }
    return check;
}

LoadedTrace::~LoadedTrace() { release(); }

bool LoadedTrace::load(const char* traceFileName) {
    release();
    return zelk::TraceInternals::readTrace(trace_, traceFileName);
}

void LoadedTrace::release() {
    if (zelk::TraceInternals::block(trace_) != nullptr) trace_.endTrace();
}

const STraceHeader* LoadedTrace::header() const { return zelk::TraceInternals::block(trace_); }

// ---- One record ------------------------------------------------------------------

RecordNames recordNames(CZelkTrace& trace, const STraceRecord& head) {
    RecordNames names;
    names.type = recordTypeName(head.type);
    STraceHeader* h = zelk::TraceInternals::block(trace);
    if (h == nullptr) return names;
    if (const STraceRoutine* routine = zelk::TraceInternals::traceRoutine(trace, head.routineId)) {
        names.component = componentName(loadRelaxed(&routine->component));
        names.routine = zelk::TraceInternals::getToken(trace, loadRelaxed(&routine->nameToken));
        names.file = zelk::TraceInternals::getToken(trace, loadRelaxed(&routine->fileToken));
    }
    if (head.threadNo >= 0 && head.threadNo < kThreadSlots)
        names.threadId = loadRelaxed(&h->threads[head.threadNo].threadId);
    return names;
}

bool splitRecord(const unsigned char* record, int32_t size, RecordParts* parts) {
    *parts = RecordParts();
    if (record == nullptr || size < kRecordHeaderSize) return false;
    const int32_t type = loadLE32(record);

    // Records with a return code first: Exit holds only the code.
    if (type == kExit || type == kError || type == kErrorW) {
        if (size < kExitRcOffset + 4) return false;
        parts->hasRc = true;
        parts->rc = loadLE32(record + kExitRcOffset);
        if (type == kExit) return true;
    }

    switch (type) {
        case kError:
        case kErrorW:
            parts->text = type == kErrorW ? TextKind::Wide : TextKind::Narrow;
            parts->textOffset = kRcTextOffset;
            break;
        case kAssert:
        case kSql:
        case kXml:
        case kText:
            parts->text = TextKind::Narrow;
            parts->textOffset = kTextOffset;
            break;
        case kAssertW:
        case kTextW:
        case kXmlW:
            parts->text = TextKind::Wide;
            parts->textOffset = kTextOffset;
            break;
        case kData:
        case kDataW:
            if (size < kDataTextOffset) return false;
            parts->text = type == kDataW ? TextKind::Wide : TextKind::Narrow;
            parts->textOffset = kDataTextOffset;
            parts->hasData = true;
            parts->dataLength = loadLE32(record + kDataLengthOffset);
            break;
        default:
            return true;  // Enter, 12 to 15, numbers without a name
    }
    if (!textFits(record, size, parts->text, parts->textOffset, &parts->textUnits)) return false;

    if (parts->hasData) {
        // The data start comes from the stored textLength, as the entry
        // points wrote it: right after the text's terminator.
        const int64_t textLength = loadLE32(record + kDataTextLengthOffset);
        const int64_t unitBytes = parts->text == TextKind::Wide ? 2 : 1;
        const int64_t dataOffset = parts->textOffset + (textLength + 1) * unitBytes;
        if (parts->dataLength > 0) {
            if (dataOffset < 0 || dataOffset + parts->dataLength > size) return false;
            parts->dataOffset = static_cast<int32_t>(dataOffset);
        } else {
            parts->dataOffset = size;  // nothing is read
        }
    }
    return true;
}

// ---- Walking buffers ---------------------------------------------------------------

void TraceVisitor::onBuffer(int32_t number, const unsigned char* buffer, int32_t bufferSize) {
    walkBufferRecords(buffer, bufferSize, number, *this);
}

void TraceVisitor::onRecord(int32_t, const unsigned char*, const STraceRecord&, const RecordParts&) {}

void TraceVisitor::onProblem(const BufferProblem&) {}

int32_t walkBufferRecords(const unsigned char* buffer, int32_t bufferSize, int32_t bufferNumber,
                          TraceVisitor& visitor) {
    if (buffer == nullptr || bufferSize < kBufferHeaderSize) return 0;
    STraceBuffer header;
    memcpy(&header, buffer, sizeof header);
    if (header.recordCount <= 0) return 0;
    const int64_t limit = std::min<int64_t>(header.used, bufferSize);

    int64_t offset = kBufferHeaderSize;
    int32_t k = 0;
    const char* reason = nullptr;
    for (; k < header.recordCount; ++k) {
        if (offset + kRecordHeaderSize > limit) {
            reason = header.used < bufferSize ? "its header runs past the buffer's used bytes"
                                              : "its header runs past the end of the buffer";
            break;
        }
        const unsigned char* record = buffer + offset;
        STraceRecord head;
        memcpy(&head, record, sizeof head);
        if (head.size < kRecordHeaderSize) {
            reason = "its size is below the 32-byte record header";
            break;
        }
        if (head.size > limit - offset) {
            reason = header.used < bufferSize ? "it runs past the buffer's used bytes"
                                              : "it runs past the end of the buffer";
            break;
        }
        RecordParts parts;
        if (!splitRecord(record, head.size, &parts)) {
            reason = "its text or data runs past its end";
            break;
        }
        // Numbers wrap like the 32-bit counter they come from.
        const int32_t number =
            static_cast<int32_t>(static_cast<uint32_t>(header.firstRecord) + static_cast<uint32_t>(k));
        visitor.onRecord(number, record, head, parts);
        offset += head.size;
    }
    if (reason != nullptr) {
        BufferProblem problem;
        problem.kind = BufferProblemKind::Damaged;
        problem.first = bufferNumber;
        problem.last = bufferNumber;
        problem.bufferSize = bufferSize;
        problem.recordCount = header.recordCount;
        problem.recordIndex = k;
        problem.recordOffset = static_cast<int32_t>(offset);
        problem.reason = reason;
        visitor.onProblem(problem);
    }
    return k;
}

void walkTrace(CZelkTrace& loaded, const char* traceFileName, TraceVisitor& visitor) {
    if (traceFileName == nullptr || zelk::TraceInternals::block(loaded) == nullptr) return;
    BufferWalk walk(loaded, traceFileName, visitor);
    walk.run();
}

}  // namespace zelk
