// The names of a trace's files.
#include "format/file_names.h"

#include <cstdio>
#include <cstring>

#include "format/source.h"

namespace zelk {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Only the length of from is used, so the caller must know that name ends in it, as liveFileBeside
// does by asking endsWith first.
std::string withSuffix(const std::string& name, const std::string& from, const std::string& to) {
    return name.substr(0, name.size() - from.size()) + to;
}

// Cuts a fixed number of characters without looking at them. A name shorter than that is dropped
// whole, leaving just the number.
std::string bufferFileName(const std::string& traceFile, int32_t number) {
    const size_t base = traceFile.size() >= kReplacedSuffixLength ? traceFile.size() - kReplacedSuffixLength : 0;
    return traceFile.substr(0, base) + std::to_string(number);
}

// Slot 2 and number 5 append "t2.5" where bufferFileName would append "5", which keeps the two
// kinds of name apart.
std::string streamBufferFileName(const std::string& traceFile, int32_t slot, int32_t number) {
    const size_t base = traceFile.size() >= kReplacedSuffixLength ? traceFile.size() - kReplacedSuffixLength : 0;
    return traceFile.substr(0, base) + "t" + std::to_string(slot) + "." + std::to_string(number);
}

std::string liveBufferFileName(const std::string& liveFile, int32_t number) {
    std::string base = liveFile;
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.erase(dot);
    return base + "." + std::to_string(number);
}

std::string liveFileOfTraceFile(const std::string& traceFile) {
    const size_t dot = traceFile.rfind('.');
    const size_t separator = traceFile.find_last_of("/\\");
    // A dot before the last separator belongs to a directory: "/a.b/run" becomes "/a.b/run.live",
    // not "/a.live".
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        return traceFile + ".live";
    return traceFile.substr(0, dot) + ".live";
}

// Empty for a name without ".trc", where liveFileOfTraceFile would still make up a name.
std::string liveFileBeside(const std::string& traceFile) {
    return endsWith(traceFile, ".trc") ? withSuffix(traceFile, ".trc", ".live") : "";
}

// Accepts "kx12.live" and "kx12-3.live", with or without a directory. The process id is written
// only on success and may be null when just the answer is wanted.
bool liveFileNameProcess(const char* liveFileName, uint32_t* processId) {
    if (liveFileName == nullptr) return false;
    const char* name = liveFileName;
    for (const char* p = liveFileName; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    if (strncmp(name, "kx", 2) != 0) return false;
    const char* p = name + 2;
    uint64_t id = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 10) id = id * 10 + static_cast<uint64_t>(*p++ - '0');
    // Ten digits cannot overflow the 64-bit id, and they can exceed 32 bits, as 4294967296 does,
    // hence the limit. An eleventh digit stays unread and fails the comparison with ".live".
    if (p == digits || id > UINT32_MAX) return false;
    if (*p == '-') {
        const char* more = ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (p == more) return false;
    }
    if (strcmp(p, ".live") != 0) return false;
    if (processId != nullptr) *processId = static_cast<uint32_t>(id);
    return true;
}

// Takes a bare file name, not null and without a directory. Unlike liveFileNameProcess it refuses
// a numbered name: "kx12.live" passes, "kx12-1.live" does not.
bool isOwnLiveFileName(const char* name) {
    if (strncmp(name, "kx", 2) != 0) return false;
    const char* at = name + 2;
    if (*at < '0' || *at > '9') return false;
    while (*at >= '0' && *at <= '9') ++at;
    return strcmp(at, ".live") == 0;
}

// Expects a name ending in ".live". "/t/kx12-3.live" gives "/t/kx12", but "/my-dir/kx12.live"
// keeps its dash, which lies before the last separator, and "/t/a-b.live" keeps its own because it
// is no process's name.
std::string liveBaseStem(const std::string& liveFile) {
    std::string stem = withSuffix(liveFile, ".live", "");
    const size_t cut = stem.find_last_of("/\\");
    const size_t dash = stem.rfind('-');
    if (liveFileNameProcess(liveFile.c_str(), nullptr) && dash != std::string::npos &&
        (cut == std::string::npos || dash > cut))
        stem.resize(dash);
    return stem;
}

std::string setAsideStem(const std::string& base, int n) { return base + "-" + std::to_string(n); }

std::string snapshotStem(const std::string& base, int n) { return base + "-snapshot" + std::to_string(n); }

int formatProcessPrefix(char* to, size_t room, uint32_t processId) {
    return snprintf(to, room, "kx%d", static_cast<int>(processId));
}

// Returns snprintf's result, the length the whole name needs, so a value of room or more means the
// name was cut.
int formatProcessFileName(char* to, size_t room, const char* directory, char separator, uint32_t processId,
                          const char* extension) {
    char prefix[16];
    formatProcessPrefix(prefix, sizeof prefix, processId);
    return snprintf(to, room, "%s%c%s.%s", directory, separator, prefix, extension);
}

// The extension comes without its dot: process 12, n 1 and "live" in "/t" give "/t/kx12-1.live".
int formatSetAsideFileName(char* to, size_t room, const char* directory, char separator, uint32_t processId,
                           uint32_t n, const char* extension) {
    char prefix[16];
    formatProcessPrefix(prefix, sizeof prefix, processId);
    return snprintf(to, room, "%s%c%s-%u.%s", directory, separator, prefix, n, extension);
}

}  // namespace zelk
