#include "control/control.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "control/protocol.h"
#include "control/request.h"
#include "platform/control.h"
#include "lock/lock.h"
#include "platform/platform.h"
#include "trace/access.h"
#include "trace/control.h"
#include "trace/handover.h"

namespace zelk::control {
namespace {

// Set at load, read by the control thread, released at unload after the
// thread has stopped.
char* g_configuration = nullptr;  // the process's own ZELKQUARNTRACE
char g_program[1024] = "";

// Appends lines to a bounded reply; a line that does not fit is cut short
// (the result line is always kept: the reply reserves room for it).
class ReplyWriter {
public:
    ReplyWriter(char* out, size_t capacity) : out_(out), capacity_(capacity) {}

    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        constexpr size_t kResultRoom = 16;
        if (used_ + kResultRoom + 2 > capacity_) return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(out_ + used_, capacity_ - kResultRoom - used_, format, args);
        va_end(args);
        if (n < 0) return;
        size_t added = static_cast<size_t>(n);
        if (used_ + added >= capacity_ - kResultRoom) added = capacity_ - kResultRoom - used_ - 1;
        // Values never hold a line end: a path's newline would end the line.
        for (size_t i = used_; i < used_ + added; ++i) {
            if (out_[i] == '\n' || out_[i] == '\r') out_[i] = '?';
        }
        used_ += added;
        out_[used_++] = '\n';
    }
    size_t finish(const char* result) {
        const size_t n = strlen(result);
        if (used_ + n + 1 <= capacity_) {
            memcpy(out_ + used_, result, n);
            used_ += n;
            out_[used_++] = '\n';
        }
        return used_;
    }

private:
    char* out_;
    size_t capacity_;
    size_t used_ = 0;
};

// The records of the trace so far, under the buffer lock that guards them.
int32_t recordCount(STraceHeader* h) {
    noteLockTaken(LockRank::Buffer);
    exsEnter(&h->bufferLock);
    const int32_t count = h->recordCount;
    exsExit(&h->bufferLock);
    noteLockReleased(LockRank::Buffer);
    return count;
}

// The state the command left. Under the control lock, which keeps the block
// and the directory from changing meanwhile.
void describe(CZelkTrace* trace, ReplyWriter& out) {
    out.line("pid=%lu", static_cast<unsigned long>(platform::processId()));
    out.line("program=%s", g_program);
    STraceHeader* h = trace != nullptr ? TraceInternals::block(*trace) : nullptr;
    const bool active = h != nullptr && __atomic_load_n(&h->active, __ATOMIC_ACQUIRE) != 0;
    out.line("trace=%s", active ? "on" : "off");
    const char* directory = processOutputDirectory();
    out.line("directory=%s", directory != nullptr ? directory : "");
    out.line("records=%ld", h != nullptr ? static_cast<long>(recordCount(h)) : 0L);
    if (h != nullptr) {
        out.line("log=%d", h->logEnabled != 0 ? 1 : 0);
        out.line("binary=%d", TraceInternals::binaryEnabled(*trace) ? 1 : 0);
        out.line("maxLevel=%ld", static_cast<long>(h->maxLevel));
        out.line("componentMask=%08lX", static_cast<unsigned long>(h->componentMask));
        out.line("typeMask=%08lX", static_cast<unsigned long>(h->typeMask));
        out.line("errorThreshold=%ld", static_cast<long>(h->errorThreshold));
        out.line("assertThreshold=%ld", static_cast<long>(h->assertThreshold));
    }
    out.line("configuration=%s", g_configuration != nullptr ? g_configuration : "");
}

// startTrace with the settings as the configuration step passes them (the
// binary files included, which traceStartAPI leaves off).
void startWith(CZelkTrace* trace, const ConfigSettings& s) {
    const char* directory = s.directory != nullptr && s.directory[0] != '\0' ? s.directory : nullptr;
    trace->startTrace(directory, s.maxLevel, static_cast<int>(s.componentMask),
                      static_cast<int>(s.typeMask), s.errorThreshold, s.assertThreshold, s.logEnabled,
                      s.binaryEnabled, s.routineCapacity, s.tokenAreaSize, s.bufferSize);
}

size_t handleRequest(char* request, size_t length, char* reply, size_t capacity) {
    return serveRequest(request, length, reply, capacity);
}

}  // namespace

bool controlRequested(const char* text) {
    if (text == nullptr) return false;
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return false;
    memcpy(copy, text, length + 1);
    char* cursor = copy;
    char* key;
    char* value;
    bool found = false;
    while (nextConfigItem(&cursor, &key, &value)) found = found || strcmp(key, "CTL") == 0;
    free(copy);
    return found;
}

void keepConfiguration(const char* text) {
    if (g_configuration != nullptr || !controlRequested(text)) return;
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return;  // then not controllable
    memcpy(copy, text, length + 1);
    g_configuration = copy;
}

void startControl() {
    if (g_configuration == nullptr) return;
    if (!platform::programPath(g_program, sizeof g_program)) g_program[0] = '\0';
    if (!platform::startControlEndpoint(handleRequest, kAccepted, kControlMessageBytes)) {
        free(g_configuration);
        g_configuration = nullptr;
    }
}

void stopControl() {
    if (g_configuration == nullptr) return;
    // A thread that did not stop in time may still read the copy: it stays.
    if (platform::stopControlEndpoint()) free(g_configuration);
    g_configuration = nullptr;
}

void forgetControl() {
    // The copy stays, the child's own now: its unload hook frees it.
    if (g_configuration != nullptr) platform::forgetControlEndpoint();
}

size_t serveRequest(char* request, size_t length, char* reply, size_t capacity) {
    ReplyWriter out(reply, capacity);
    ControlRequest parsed{};
    if (!parseControlRequest(request, length, &parsed)) {
        out.line("message=not a request: status, start [SETTINGS], end or clear");
        return out.finish(kResultError);
    }
    // As the control entry points: inside the library, the caller's error
    // state kept, under the control lock.
    EntryGuard entry;
    if (!entry.first()) return out.finish(kResultError);
    platform::ErrorKeeper keepError;
    ControlGuard control;
    CZelkTrace* trace = processTrace();
    if (trace == nullptr) {
        out.line("message=the process has no trace object");
        return out.finish(kResultError);
    }
    switch (parsed.verb) {
        case ControlVerb::Status:
            break;
        case ControlVerb::Start:
            if (parsed.hasSettings) {
                startWith(trace, parsed.settings);
            } else if (g_configuration != nullptr) {
                // The own configuration, parsed afresh: the parser splits it.
                const size_t n = strlen(g_configuration);
                char* copy = static_cast<char*>(malloc(n + 1));
                if (copy == nullptr) {
                    out.line("message=out of memory");
                    return out.finish(kResultError);
                }
                memcpy(copy, g_configuration, n + 1);
                ConfigSettings settings = defaultSettings();
                parseConfigText(copy, &settings);
                startWith(trace, settings);  // startTrace copies the directory
                free(copy);
            }
            break;
        case ControlVerb::End:
            trace->endTrace();
            break;
        case ControlVerb::Clear:
            trace->clearTrace();
            break;
    }
    describe(trace, out);
    return out.finish(kResultOk);
}

}  // namespace zelk::control
