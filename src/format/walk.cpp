// Reading a trace back: header checks, record bounds and the walk over the
// buffer files.
#include "format/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "format/records.h"
#include "format/source.h"
#include "format/streams_merge.h"
#include "platform/platform.h"
#include "trace/layout.h"

namespace zelk {
namespace {

// With a directory that cannot be listed, buffer files are tried one by one;
// this many misses in a row end the search (a damaged bufferCount can claim
// two billion buffers).
constexpr int32_t kProbeGap = 1024;

// Puts the unit together from single bytes, so neither the host's byte order nor an odd address
// matters: the bytes 0x41 0x01 give 0x0141.
inline uint16_t loadLE16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Finds the narrow text's terminator inside [offset, size).
bool narrowTextFits(const unsigned char* record, int32_t size, int32_t offset, int32_t* units) {
    // Also keeps size - offset positive; a negative difference would turn into a huge length for
    // memchr.
    if (offset >= size) return false;
    const void* zero = memchr(record + offset, 0, static_cast<size_t>(size - offset));
    if (zero == nullptr) return false;
    *units = static_cast<int32_t>(static_cast<const unsigned char*>(zero) - (record + offset));
    return true;
}

// Finds the wide text's terminating unit inside [offset, size).
bool wideTextFits(const unsigned char* record, int32_t size, int32_t offset, int32_t* units) {
    // Looks at whole units only: with offset 32 and size 37 it tests the units at 32 and 34 and
    // ignores the odd byte at 36. The 64-bit index keeps at + 2 from overflowing when size is near
    // the 32-bit maximum.
    for (int64_t at = offset; at + 2 <= size; at += 2) {
        if (loadLE16(record + at) == 0) {
            *units = static_cast<int32_t>((at - offset) / 2);
            return true;
        }
    }
    return false;
}

// On success *units is the text's length in code units without the terminator, so wide text takes
// twice that many bytes. On failure *units is left as it was.
bool textFits(const unsigned char* record, int32_t size, TextKind kind, int32_t offset,
              int32_t* units) {
    return kind == TextKind::Wide ? wideTextFits(record, size, offset, units)
                                  : narrowTextFits(record, size, offset, units);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Folds A to Z alone and does not ask the C locale, so a name matches the same way whatever locale
// the process has set.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

OpenedFile openFileSource(const char* path, int* error) {
    // Cleared first, so that a null path, or a failure that sets no errno, gives 0 and not a stale
    // value. BufferWalk::visit counts 0 as a missing file.
    errno = 0;
    FILE* file = path != nullptr ? platform::openFile(path, platform::FileMode::ReadBinary) : nullptr;
    if (file == nullptr) {
        *error = errno;
        return OpenedFile();
    }
    // The FILE now belongs to the OpenedFile, whose destructor closes it.
    return OpenedFile(file);
}

// The buffer numbers in a directory listing.
struct Candidates {
    // Points into the path_ of the DiskTraceFiles doing the listing, so it is valid only until
    // that string changes.
    const char* prefix;
    size_t prefixLength;
    int32_t bufferCount;
    void (*found)(int32_t, void*);
    void* context;
};

// "kx12.7" -> 7 for the prefix "kx12.", when 7 is below bufferCount. Only
// the text "%d" gives for the number matches, so "kx12.07" is not buffer 7.
// The prefix is compared without case: on a file system that ignores case
// it matches the name readBuffer opens; elsewhere the open simply fails.
void collectCandidate(const char* name, void* context) {
    const Candidates& c = *static_cast<const Candidates*>(context);
    for (size_t i = 0; i < c.prefixLength; ++i) {
        // The terminator test stops at a name shorter than the prefix. After the loop, name +
        // prefixLength is therefore still inside the string, at worst on its terminator.
        if (name[i] == '\0' || lowerAscii(name[i]) != lowerAscii(c.prefix[i])) return;
    }
    const char* digits = name + c.prefixLength;
    // An empty number fails the digit test, and a leading zero is accepted only when "0" is the
    // whole number.
    if (!isDigit(digits[0]) || (digits[0] == '0' && digits[1] != '\0')) return;
    int64_t number = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (!isDigit(*p)) return;
        number = number * 10 + (*p - '0');
        // Testing after each digit keeps the number below bufferCount before the next
        // multiplication, so a name with hundreds of digits cannot overflow. With bufferCount 20,
        // "25" passes at 2 and is turned down at 25.
        if (number >= c.bufferCount) return;
    }
    c.found(static_cast<int32_t>(number), c.context);
}

// The stream buffer files in a directory listing: "kx12.t3.7" -> slot 3,
// buffer 7 for the prefix "kx12.t", both numbers as "%d" prints them.
struct StreamCandidates {
    const char* prefix;
    size_t prefixLength;
    // Exclusive: the highest buffer number that matches is bufferLimit - 1.
    int32_t bufferLimit;
    void (*found)(int32_t, int32_t, void*);
    void* context;
};

// The number "%d" gives at `text`, below `limit`, ending at `end`
// (a character or the terminator); null when there is none.
const char* parseNumber(const char* text, char end, int64_t limit, int32_t* number) {
    // A zero may stand alone before the end character, so "0." parses as 0 while "07." is refused.
    if (!isDigit(text[0]) || (text[0] == '0' && isDigit(text[1]))) return nullptr;
    int64_t value = 0;
    const char* p = text;
    for (; isDigit(*p); ++p) {
        value = value * 10 + (*p - '0');
        // As in collectCandidate, leaving at the limit keeps the value small enough that the next
        // step cannot overflow.
        if (value >= limit) return nullptr;
    }
    // *number is written only after this test, so a null result leaves it unchanged.
    if (*p != end) return nullptr;
    *number = static_cast<int32_t>(value);
    // Points at the end character itself, so the caller goes on at the position after it.
    return p;
}

void collectStreamCandidate(const char* name, void* context) {
    const StreamCandidates& c = *static_cast<const StreamCandidates*>(context);
    for (size_t i = 0; i < c.prefixLength; ++i) {
        if (name[i] == '\0' || lowerAscii(name[i]) != lowerAscii(c.prefix[i])) return;
    }
    int32_t slot = 0, number = 0;
    // For "kx12.t3.7" the first call reads 3 and returns the dot; the second reads 7 from dot + 1
    // and must end at the terminator, so "kx12.t3.7x" is not taken.
    const char* dot = parseNumber(name + c.prefixLength, '.', kThreadSlots, &slot);
    if (dot == nullptr || parseNumber(dot + 1, '\0', c.bufferLimit, &number) == nullptr) return;
    c.found(slot, number, c.context);
}

// A growing list of numbers; an allocation that fails is remembered, not
// thrown.
struct NumberList {
    // Owned by the list and released with free, since it grows by realloc. Copying is deleted
    // because two lists would free the same block.
    int32_t* numbers = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool failed = false;

    NumberList() = default;
    ~NumberList() { free(numbers); }
    NumberList(const NumberList&) = delete;
    NumberList& operator=(const NumberList&) = delete;

    // Static, with the list passed as context, so that it fits the plain function pointer
    // listBuffers takes.
    static void add(int32_t number, void* context) {
        NumberList& list = *static_cast<NumberList*>(context);
        // After one failure the list has a gap, so later numbers are pointless. walkListed sees
        // the flag and discards the whole list.
        if (list.failed) return;
        if (list.count == list.capacity) {
            // Doubles from 64 to 128, 256 and so on, which keeps the number of reallocations low
            // for large traces.
            const size_t grown = list.capacity == 0 ? 64 : list.capacity * 2;
            // The result goes into its own variable because a failed realloc leaves the old block
            // allocated, and the destructor still has to free it.
            void* more = realloc(list.numbers, grown * sizeof(int32_t));
            if (more == nullptr) {
                list.failed = true;
                return;
            }
            list.numbers = static_cast<int32_t*>(more);
            list.capacity = grown;
        }
        list.numbers[list.count++] = number;
    }
};

// The walk over the buffer files of one trace.
class BufferWalk {
public:
    // Copies what it needs from the header and keeps no pointer to it, but holds files and visitor
    // by reference, so both must outlive the walk. When older buffers were dropped, the walk
    // starts after the last of them, and their absence is not reported as missing.
    BufferWalk(const STraceHeader* h, TraceFiles& files, TraceVisitor& visitor, BufferNumbers numbers)
        : files_(files), visitor_(visitor), numbers_(numbers) {
        bufferCount_ = h->bufferCount;
        bufferSize_ = h->bufferSize;
        dropping_ = droppedBuffers(h, &dropped_);
        if (dropping_) firstKept_ = dropped_.last + 1;
    }
    ~BufferWalk() { free(scratch_); }
    BufferWalk(const BufferWalk&) = delete;
    BufferWalk& operator=(const BufferWalk&) = delete;

    void run() {
        if (bufferCount_ <= 0) return;
        if (!files_.namesBuffers()) {
            missing(firstKept_, bufferCount_ - 1);  // readBuffer opens nothing for such a name
            flushMissing();
            return;
        }
        // walkListed returns false only before its first visit, so falling back to probing cannot
        // hand a buffer over twice.
        if (!walkListed()) walkProbing();
        // A missing range at the end of the trace has no later buffer to push it out, so it would
        // be lost without this call. It also delivers onDropped when nothing else has.
        flushMissing();
    }

private:
    // Read means the visitor got the buffer, Missing that there is no file, and Other that a
    // problem was reported and the walk goes on. Stop ends the walk.
    enum class Outcome { Read, Missing, Other, Stop };

    // Lists the buffer files once and visits those found. False when they
    // cannot be listed.
    bool walkListed() {
        NumberList found;
        if (!files_.listBuffers(bufferCount_, NumberList::add, &found) || found.failed) return false;
        // Directory order is not defined, while the gap search below needs rising numbers.
        // Duplicates are possible because the prefix is compared without case: "kx12.7" and
        // "KX12.7" side by side both give 7.
        std::sort(found.numbers, found.numbers + found.count);
        const size_t unique =
            static_cast<size_t>(std::unique(found.numbers, found.numbers + found.count) - found.numbers);

        // Example with bufferCount 6, firstKept_ 0 and files 1, 2 and 4: 0 is noted as missing, 1
        // and 2 are visited, 3 is noted, 4 is visited, and the tail after the loop notes 5.
        int32_t next = firstKept_;  // the lowest number not yet accounted for
        for (size_t i = 0; i < unique; ++i) {
            const int32_t number = found.numbers[i];
            if (number < firstKept_) continue;  // left behind by KEP, not removed
            if (number > next) missing(next, number - 1);
            // True even though the walk was cut short: false would make run start again by
            // probing.
            if (visit(number) == Outcome::Stop) return true;
            next = number + 1;
        }
        if (next < bufferCount_) missing(next, bufferCount_ - 1);
        return true;
    }

    // Tries the buffer files one by one, up to kProbeGap misses in a row.
    void walkProbing() {
        int32_t misses = 0;
        for (int32_t number = firstKept_; number < bufferCount_; ++number) {
            const Outcome outcome = visit(number);
            if (outcome == Outcome::Stop) return;
            // A file that exists but is short or unreadable also resets the count, since it shows
            // that the numbers are still in use here.
            misses = outcome == Outcome::Missing ? misses + 1 : 0;
            // The second test avoids an empty range when the gap ends exactly at the last buffer.
            // The misses so far are already pending, so the rest joins them in one report: a gap
            // starting at 5 is given up after 1028, and the rest begins at 1029.
            if (misses >= kProbeGap && number + 1 < bufferCount_) {
                missing(number + 1, bufferCount_ - 1);
                return;
            }
        }
    }

    // Opens buffer file `number`, reads it whole into the scratch buffer and
    // hands it on; reports it when it is not there, short, unreadable or
    // (when checked) not the buffer its number says.
    Outcome visit(int32_t number) {
        int error = 0;
        OpenedFile opened = files_.openBuffer(number, &error);
        if (!opened.isOpen()) {
            // An error of 0 comes from a source that had no reason to give. Other values, such as
            // a denied permission, mean the file may well exist and are reported as unreadable.
            if (error == ENOENT || error == 0) {
                missing(number, number);
                return Outcome::Missing;
            }
            BufferProblem problem = baseProblem(BufferProblemKind::Unreadable, number);
            problem.errnoValue = error;
            return report(problem);
        }
        ByteSource& file = opened.source();
        const int64_t length = file.length();
        // A longer file is accepted; only its first bufferSize_ bytes are read.
        if (length < bufferSize_) {
            BufferProblem problem = baseProblem(BufferProblemKind::Short, number);
            problem.fileBytes = length;
            return report(problem);
        }
        // Allocate bufferSize bytes only once a file that large exists: a
        // damaged header can ask for gigabytes.
        if (scratch_ == nullptr) {
            // Allocated once and reused for each later buffer; the destructor frees it.
            scratch_ = static_cast<unsigned char*>(malloc(static_cast<size_t>(bufferSize_)));
            if (scratch_ == nullptr) {
                report(baseProblem(BufferProblemKind::NoMemory, number));
                // Each remaining buffer would need the same allocation, so going on would only
                // repeat the report.
                return Outcome::Stop;
            }
        }
        const size_t wanted = static_cast<size_t>(bufferSize_);
        if (file.read(scratch_, wanted) != wanted) {
            // It was whole a moment ago, or cannot be read.
            BufferProblem problem = baseProblem(BufferProblemKind::Unreadable, number);
            problem.errnoValue = file.readError();
            return report(problem);
        }
        // Assigning an empty OpenedFile closes the file before the visitor runs, however long that
        // takes. The reference `file` must not be used from here on.
        opened = OpenedFile();
        const int32_t sequence = loadLE32(scratch_);
        // Must come before flushMissing, which sends dropped_ to the visitor once and for all. In
        // checked mode a file carrying another sequence number is not believed about where the
        // kept records begin.
        if (dropping_ && number == firstKept_ && (numbers_ == BufferNumbers::Unchecked || sequence == number)) {
            STraceBuffer header;
            memcpy(&header, scratch_, sizeof header);
            dropped_.firstKeptKnown = true;
            dropped_.firstKept = header.firstRecord;
        }
        // Earlier gaps go out before this buffer, so the visitor hears of everything in rising
        // order.
        flushMissing();
        if (numbers_ == BufferNumbers::Checked && sequence != number) {
            BufferProblem problem = baseProblem(BufferProblemKind::Misnumbered, number);
            problem.sequence = sequence;
            return report(problem);
        }
        // The scratch buffer is overwritten by the next visit, so a visitor that needs bytes after
        // onBuffer returns has to copy them.
        visitor_.onBuffer(number, scratch_, bufferSize_);
        return Outcome::Read;
    }

    // Flushes first to keep the order of reports. The fixed result lets visit return the call
    // directly.
    Outcome report(const BufferProblem& problem) {
        flushMissing();
        visitor_.onProblem(problem);
        return Outcome::Other;
    }

    // Describes a single buffer; flushMissing widens `last` when it reports a range.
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
        // Only a range that starts right after the pending one is merged: 3, then 4, then 5 to 9
        // become one report for 3 to 9. Anything else sends the old range out first.
        if (pendingMissing_ && missingLast_ + 1 == first) {
            missingLast_ = last;
            return;
        }
        flushMissing();
        pendingMissing_ = true;
        missingFirst_ = first;
        missingLast_ = last;
    }

    // Tells the dropped buffers first, once, whatever comes next.
    void flushDropped() {
        if (!dropping_) return;
        // Cleared before the callback so that later flushes skip it.
        dropping_ = false;
        visitor_.onDropped(dropped_);
    }

    // Runs before each callback the walk makes to its visitor, and that is what puts onDropped
    // first and a missing range ahead of whatever follows it.
    void flushMissing() {
        flushDropped();
        if (!pendingMissing_) return;
        pendingMissing_ = false;
        BufferProblem problem = baseProblem(BufferProblemKind::Missing, missingFirst_);
        problem.last = missingLast_;
        visitor_.onProblem(problem);
    }

    TraceFiles& files_;
    TraceVisitor& visitor_;
    BufferNumbers numbers_;
    int32_t bufferCount_ = 0;
    int32_t bufferSize_ = 0;
    int32_t firstKept_ = 0;  // the buffers below were dropped by KEP
    bool dropping_ = false;  // dropped buffers not yet told
    DroppedBuffers dropped_;
    // Stays null until the first file of sufficient length turns up.
    unsigned char* scratch_ = nullptr;
    bool pendingMissing_ = false;
    // Both ends are inclusive and mean something only while pendingMissing_ is set.
    int32_t missingFirst_ = 0;
    int32_t missingLast_ = 0;
};

}  // namespace

// ---- Where a trace's files come from ---------------------------------------------

OpenedFile::~OpenedFile() {
    if (file_ != nullptr) fclose(file_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : file_(other.file_), stream_(other.stream_), memory_(other.memory_), inMemory_(other.inMemory_) {
    // The source gives up the FILE; otherwise both destructors would close it.
    other.file_ = nullptr;
    other.inMemory_ = false;
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    // Without this test, assigning an object to itself would close the FILE and then lose it.
    if (this != &other) {
        // The file held so far is closed at once, which BufferWalk::visit uses to let go of a
        // buffer file early.
        if (file_ != nullptr) fclose(file_);
        file_ = other.file_;
        stream_ = other.stream_;
        memory_ = other.memory_;
        inMemory_ = other.inMemory_;
        other.file_ = nullptr;
        other.inMemory_ = false;
    }
    return *this;
}

DiskTraceFiles::DiskTraceFiles(const char* traceFileName) : traceFileName_(traceFileName) {
    const size_t length = traceFileName != nullptr ? strlen(traceFileName) : 0;
    // A null or too short name leaves without setting a base. The methods below take a baseLength_
    // of 0 to mean that buffer files cannot be named.
    if (length < kMinTraceNameLength) return;
    // The base keeps everything ahead of the replaced suffix, directory included; buffer numbers
    // are appended to it.
    baseLength_ = length - kReplacedSuffixLength;
    path_.assign(traceFileName, baseLength_);
}

OpenedFile DiskTraceFiles::openTrace(int* error) { return openFileSource(traceFileName_, error); }

OpenedFile DiskTraceFiles::openBuffer(int32_t number, int* error) {
    if (baseLength_ == 0) {
        *error = 0;
        return OpenedFile();
    }
    // snprintf, not std::to_string: its digit table is a unique symbol, which
    // would keep the shared library from ever being unloaded.
    char digits[16];
    snprintf(digits, sizeof digits, "%d", number);
    // path_ is shared by all the methods here, so the ending of the previous call is cut off
    // first: "kx12.7" goes back to "kx12." before "8" is added.
    path_.resize(baseLength_);
    path_ += digits;
    return openFileSource(path_.c_str(), error);
}

bool DiskTraceFiles::listBuffers(int32_t bufferCount, void (*found)(int32_t, void*), void* context) {
    if (baseLength_ == 0) return false;
    std::string directory;
    // Has to run before the candidates are set up, because it changes path_ and they point into
    // it. For the same reason `found` must not open buffers through this object during the
    // listing; walkListed collects the numbers first and opens afterwards.
    const size_t prefixStart = listingPlace("", &directory);
    Candidates candidates{path_.c_str() + prefixStart, path_.size() - prefixStart, bufferCount, found, context};
    return platform::listDirectory(directory.c_str(), collectCandidate, &candidates);
}

OpenedFile DiskTraceFiles::openStreamBuffer(int32_t slot, int32_t number, int* error) {
    if (baseLength_ == 0) {
        *error = 0;
        return OpenedFile();
    }
    char name[32];
    // Slot 3 and buffer 7 give "t3.7", the form collectStreamCandidate parses.
    snprintf(name, sizeof name, "t%d.%d", static_cast<int>(slot), static_cast<int>(number));
    path_.resize(baseLength_);
    path_ += name;
    return openFileSource(path_.c_str(), error);
}

bool DiskTraceFiles::listStreamBuffers(int32_t bufferLimit, void (*found)(int32_t, int32_t, void*),
                                       void* context) {
    if (baseLength_ == 0) return false;
    std::string directory;
    // With "t" in the prefix, "kx12.7" is not taken for a stream buffer. In the other direction,
    // "kx12.t3.7" fails the digit test in collectCandidate.
    const size_t prefixStart = listingPlace("t", &directory);
    StreamCandidates candidates{path_.c_str() + prefixStart, path_.size() - prefixStart, bufferLimit, found,
                                context};
    return platform::listDirectory(directory.c_str(), collectStreamCandidate, &candidates);
}

// Sets path_ to the buffer files' common part and `infix`, *directory to
// the directory they lie in; returns where the names' prefix starts in path_.
size_t DiskTraceFiles::listingPlace(const char* infix, std::string* directory) {
    // For the base "logs/kx12." the cut lands at 5, giving the directory "logs" and the prefix
    // "kx12.". Without a separator the directory stays "." and the prefix starts at 0.
    path_.resize(baseLength_);
    *directory = ".";
    size_t prefixStart = 0;
    const char separator = platform::pathSeparator();
    size_t cut = baseLength_;
    while (cut > 0 && path_[cut - 1] != '/' && path_[cut - 1] != separator) --cut;
    if (cut != 0) {
        prefixStart = cut;
        // Keep the separator of a root ("/", "C:\") so the root is listed,
        // not the drive's current directory.
        size_t directoryLength = cut - 1;
        // For "/kx12." the cut is 1 and the length 0, so "/" is kept; for "C:\kx12." the cut is 3
        // and the character before the separator is a colon, so "C:\" is kept. Testing for 0 first
        // also guards the index.
        if (directoryLength == 0 || path_[directoryLength - 1] == ':') directoryLength = cut;
        directory->assign(path_, 0, directoryLength);
    }
    path_ += infix;
    return prefixStart;
}

OpenedFile MemoryTraceFiles::openTrace(int*) { return OpenedFile(trace.data(), trace.size()); }

// A number not in the map gives ENOENT, just as an absent file would, so the walk treats both
// sources alike.
OpenedFile MemoryTraceFiles::openBuffer(int32_t number, int* error) {
    const auto found = buffers.find(number);
    if (found == buffers.end()) {
        *error = ENOENT;
        return OpenedFile();
    }
    return OpenedFile(found->second.data(), found->second.size());
}

// Listing cannot fail here: with no entries the walk reports all buffers as missing instead of
// probing. The range test matters because walkListed computes its gaps from numbers below
// bufferCount.
bool MemoryTraceFiles::listBuffers(int32_t bufferCount, void (*found)(int32_t, void*), void* context) {
    for (const auto& entry : buffers)
        if (entry.first >= 0 && entry.first < bufferCount) found(entry.first, context);
    return true;
}

OpenedFile MemoryTraceFiles::openStreamBuffer(int32_t slot, int32_t number, int* error) {
    const auto found = streamBuffers.find({slot, number});
    if (found == streamBuffers.end()) {
        *error = ENOENT;
        return OpenedFile();
    }
    return OpenedFile(found->second.data(), found->second.size());
}

bool MemoryTraceFiles::listStreamBuffers(int32_t bufferLimit, void (*found)(int32_t, int32_t, void*),
                                         void* context) {
    for (const auto& entry : streamBuffers) {
        const int32_t slot = entry.first.first, number = entry.first.second;
        // The same bounds parseNumber applies to file names, so both sources pass on the same
        // range of slots and numbers.
        if (slot >= 0 && slot < kThreadSlots && number >= 0 && number < bufferLimit) found(slot, number, context);
    }
    return true;
}

// Default for sources without per-thread streams: each stream buffer is absent, and the listing
// below says that it cannot be done.
OpenedFile TraceFiles::openStreamBuffer(int32_t, int32_t, int* error) {
    *error = ENOENT;
    return OpenedFile();
}

bool TraceFiles::listStreamBuffers(int32_t, void (*)(int32_t, int32_t, void*), void*) { return false; }

// ---- The trace file --------------------------------------------------------------

TraceFileCheck checkTraceFile(const char* traceFileName) {
    if (traceFileName == nullptr) return TraceFileCheck();
    DiskTraceFiles files(traceFileName);
    return checkTraceFiles(files);
}

// Checks in a fixed order: open, read the header, judge the header, and only then compare sizes,
// because traceSize means nothing until the header has been accepted.
TraceFileCheck checkTraceFiles(TraceFiles& files) {
    TraceFileCheck check;
    int error = 0;
    OpenedFile opened = files.openTrace(&error);
    if (!opened.isOpen()) {
        check.status = TraceFileStatus::CannotOpen;
        check.errnoValue = error;
        return check;
    }
    ByteSource& file = opened.source();
    check.fileBytes = file.length();
    STraceHeader h;
    // A read error is reported as CannotOpen with its errno; a file that simply ends early has no
    // error and is TooShort.
    if (file.read(&h, sizeof h) != sizeof h) {
        // A directory opens, then fails to read.
        const int readError = file.readError();
        check.status = readError != 0 ? TraceFileStatus::CannotOpen : TraceFileStatus::TooShort;
        check.errnoValue = readError;
        return check;
    }
    // Stored before the header is judged, so with the status NotTrace this number may be nonsense.
    check.traceSize = h.traceSize;
    // Once the header is accepted, only a file shorter than traceSize is truncated; extra bytes at
    // the end do no harm.
    if (const char* problem = traceHeaderProblem(h)) {
        check.status = TraceFileStatus::NotTrace;
        check.reason = problem;
    } else if (check.fileBytes < h.traceSize) {
        check.status = TraceFileStatus::Truncated;
    } else {
        check.status = TraceFileStatus::Loadable;
    }
    return check;
}

LoadedTrace::~LoadedTrace() { release(); }

bool LoadedTrace::load(const char* traceFileName) {
    // Done before anything can fail, so a failed load leaves the object empty and not holding the
    // previous trace. Pointers into the old block become invalid here.
    release();
    if (traceFileName == nullptr) return false;
    FILE* file = platform::openFile(traceFileName, platform::FileMode::ReadBinary);
    if (file == nullptr) return false;
    StreamSource source(file);
    block_ = loadControlRegion(source);
    // Closed whether or not the region could be loaded; block_ does not need the file any more.
    fclose(file);
    return block_ != nullptr;
}

bool LoadedTrace::load(TraceFiles& files) {
    release();
    int error = 0;
    OpenedFile opened = files.openTrace(&error);
    if (opened.isOpen()) block_ = loadControlRegion(opened.source());
    return block_ != nullptr;
}

void LoadedTrace::release() {
    // The block has to come from malloc or its relatives. Freeing null does nothing, so releasing
    // twice is harmless.
    free(block_);
    block_ = nullptr;
}

// ---- Names in a control region -----------------------------------------------------

const STraceRoutine* routineEntry(const STraceHeader* block, int32_t routineId) {
    // Ids count from 1 and the capacity itself is a valid id: id 1 is the entry right after the
    // header, id 3 lies two entries further on. An id out of range gives null, which callers must
    // expect.
    if (block == nullptr || routineId <= 0 || routineId > block->routineCapacity) return nullptr;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(block);
    return reinterpret_cast<const STraceRoutine*>(base + kHeaderSize +
                                                  int64_t{kRoutineEntrySize} * (routineId - 1));
}

const char* tokenText(const STraceHeader* block, int32_t token) {
    // Negative tokens come only from damaged files: they would point before
    // the block.
    if (block == nullptr || token <= 0 || token >= loadAcquire(&block->tokenNext)) return nullptr;
    // A token is a byte offset from the start of the block, so the text lives exactly as long as
    // the block does.
    return reinterpret_cast<const char*>(block) + token;
}

// ---- One record ------------------------------------------------------------------

RecordNames recordNames(const STraceHeader* h, const STraceRecord& head) {
    // Whatever cannot be looked up keeps its default: without a header only the type name is
    // filled in.
    RecordNames names;
    names.type = recordTypeName(head.type);
    if (h == nullptr) return names;
    if (const STraceRoutine* routine = routineEntry(h, head.routineId)) {
        names.component = componentName(loadRelaxed(&routine->component));
        names.routine = tokenText(h, loadRelaxed(&routine->nameToken));
        names.file = tokenText(h, loadRelaxed(&routine->fileToken));
    }
    // threadNo comes from the record and may be damaged, so it is checked before it is used as an
    // index.
    if (head.threadNo >= 0 && head.threadNo < kThreadSlots)
        names.threadId = loadRelaxed(&h->threads[head.threadNo].threadId);
    return names;
}

// Returns true when the fields, text and data its type calls for lie inside `size`. On false,
// *parts may be half filled and should not be used.
bool splitRecord(const unsigned char* record, int32_t size, RecordParts* parts) {
    *parts = RecordParts();
    if (record == nullptr || size < kRecordHeaderSize) return false;
    const int32_t type = loadLE32(record);

    // Records with a return code first: Exit holds only the code.
    if (type == kExit || type == kError || type == kErrorW) {
        // The code takes four bytes, so the record must reach past kExitRcOffset + 3 before it is
        // read.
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
            // The fixed length fields must be inside the record before they are loaded, here and
            // after the text check.
            if (size < kDataTextOffset) return false;
            parts->text = type == kDataW ? TextKind::Wide : TextKind::Narrow;
            parts->textOffset = kDataTextOffset;
            parts->hasData = true;
            parts->dataLength = loadLE32(record + kDataLengthOffset);
            break;
        default:
            return true;  // Enter, 12 to 15, numbers without a name
    }
    // textUnits is measured up to the first terminator actually found, not taken from a stored
    // length.
    if (!textFits(record, size, parts->text, parts->textOffset, &parts->textUnits)) return false;

    if (parts->hasData) {
        // The data start comes from the stored textLength, as the entry
        // points wrote it: right after the text's terminator.
        const int64_t textLength = loadLE32(record + kDataTextLengthOffset);
        const int64_t unitBytes = parts->text == TextKind::Wide ? 2 : 1;
        // A stored length of 5 puts the data 6 bytes after textOffset for narrow text and 12 for
        // wide. The 64-bit arithmetic holds even for the largest stored length.
        const int64_t dataOffset = parts->textOffset + (textLength + 1) * unitBytes;
        // With no data the stored text length is not judged at all, and a zero or negative
        // dataLength is accepted.
        if (parts->dataLength > 0) {
            // A negative stored length can point before the record, hence the first test. Data may
            // end exactly at the record's end.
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
    // A visitor that overrides this gets the raw buffer and receives no onRecord calls for it
    // unless it walks the records itself.
    walkBufferRecords(buffer, bufferSize, number, *this);
}

void TraceVisitor::onRecord(int32_t, const unsigned char*, const STraceRecord&, const RecordParts&) {}

void TraceVisitor::onProblem(const BufferProblem&) {}

void TraceVisitor::onDropped(const DroppedBuffers&) {}

// Drops the second argument and passes the rest on, so a visitor that only implements onRecord
// still sees ordered records.
void TraceVisitor::onOrderedRecord(int32_t recordNumber, uint64_t, const unsigned char* record,
                                   const STraceRecord& head, const RecordParts& parts) {
    onRecord(recordNumber, record, head, parts);
}

void TraceVisitor::onStreamBuffer(int32_t, int32_t) {}

void TraceVisitor::onStreamClock(const StreamClock&) {}

bool droppedBuffers(const STraceHeader* h, DroppedBuffers* dropped) {
    // A per-thread trace keeps the newest buffers of each stream: its
    // walk tells its own (walkStreams).
    if (h == nullptr || isStreamsTrace(h)) return false;
    const int32_t keep = static_cast<int32_t>(h->reserved);
    const int32_t count = h->bufferCount;
    // With count 10 and keep 4, `last` is 5: buffers 0 to 5 are gone and 6 to 9 remain. The test
    // also guarantees that `last` is not negative, and on false *dropped is left untouched.
    if (keep <= 0 || count <= keep) return false;
    *dropped = DroppedBuffers();
    dropped->keep = keep;
    dropped->last = count - keep - 1;
    return true;
}

// pastUsed tells which limit was in force, the used bytes or the buffer's end, so that the message
// names the right one. Null means there is nothing to report.
const char* recordFitReason(RecordFit stop, bool pastUsed) {
    switch (stop) {
        case RecordFit::Whole:
            return nullptr;
        case RecordFit::HeaderCut:
            return pastUsed ? "its header runs past the buffer's used bytes" : "its header runs past the end of the buffer";
        case RecordFit::BelowHeader:
            return "its size is below the 32-byte record header";
        case RecordFit::SizeCut:
            return pastUsed ? "it runs past the buffer's used bytes" : "it runs past the end of the buffer";
        case RecordFit::PartsOutside:
            return "its text or data runs past its end";
    }
    return nullptr;
}

RecordFit recordAt(const unsigned char* buffer, int64_t offset, int64_t limit, STraceRecord* head,
                   RecordParts* parts) {
    // Each test makes the next one possible: the header must fit before it is copied, and its size
    // must be plausible before splitRecord relies on it. *head is left unset only for HeaderCut.
    if (offset + kRecordHeaderSize > limit) return RecordFit::HeaderCut;
    // Copied out because a record may start at an address that is not aligned for the struct.
    memcpy(head, buffer + offset, sizeof *head);
    // A size of zero or below would otherwise keep a walk from ever moving forward.
    if (head->size < kRecordHeaderSize) return RecordFit::BelowHeader;
    // Subtracting from the limit avoids adding an unchecked size to the offset.
    if (head->size > limit - offset) return RecordFit::SizeCut;
    if (!splitRecord(buffer + offset, head->size, parts)) return RecordFit::PartsOutside;
    return RecordFit::Whole;
}

int32_t walkBufferRecords(const unsigned char* buffer, int32_t bufferSize, int32_t bufferNumber,
                          TraceVisitor& visitor) {
    if (buffer == nullptr || bufferSize < kBufferHeaderSize) return 0;
    STraceBuffer header;
    memcpy(&header, buffer, sizeof header);
    if (header.recordCount <= 0) return 0;
    // A damaged header can claim more used bytes than the buffer has, so the smaller value bounds
    // the walk.
    const int64_t limit = std::min<int64_t>(header.used, bufferSize);
    int32_t number = header.firstRecord;
    const RecordRun run = walkRecords(buffer, kBufferHeaderSize, limit, header.recordCount,
                                      [&](const unsigned char* record, const STraceRecord& head,
                                          const RecordParts& parts) {
                                          visitor.onRecord(number, record, head, parts);
                                          // Numbers wrap like the 32-bit counter they come from.
                                          number = static_cast<int32_t>(static_cast<uint32_t>(number) + 1u);
                                          return true;
                                      });
    // If `used` is below bufferSize it was the limit above; otherwise the buffer's end was.
    const char* reason = recordFitReason(run.stop, header.used < bufferSize);
    if (reason != nullptr) {
        BufferProblem problem;
        problem.kind = BufferProblemKind::Damaged;
        problem.first = bufferNumber;
        problem.last = bufferNumber;
        problem.bufferSize = bufferSize;
        problem.recordCount = header.recordCount;
        // The count of records walked is also the zero-based index of the one that failed. Those
        // before it have already reached onRecord, so a visitor sees them ahead of this problem.
        problem.recordIndex = run.count;
        problem.recordOffset = static_cast<int32_t>(run.offset);
        problem.reason = reason;
        visitor.onProblem(problem);
    }
    return run.count;
}

void walkTrace(const STraceHeader* loaded, const char* traceFileName, TraceVisitor& visitor,
               BufferNumbers numbers) {
    if (traceFileName == nullptr) return;
    DiskTraceFiles files(traceFileName);
    walkTrace(loaded, files, visitor, numbers);
}

void walkTrace(const STraceHeader* loaded, TraceFiles& files, TraceVisitor& visitor, BufferNumbers numbers) {
    if (loaded == nullptr) return;
    // Per-thread traces name and number their buffers by slot, so they need their own walk;
    // BufferWalk handles only the single run of buffers.
    if (isStreamsTrace(loaded)) {
        walkStreams(loaded, files, visitor, numbers);
        return;
    }
    BufferWalk walk(loaded, files, visitor, numbers);
    walk.run();
}

}  // namespace zelk
