// The configuration step, the library's load and unload, and the
// trace-control entry points.
#include "config/config.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control/control.h"
#include "platform/fault.h"
#include "platform/platform.h"
#include "trace/control.h"
#include "trace/handover.h"
#include "trace/settings.h"

namespace zelk {
namespace {

// 1 at load; the first configuration step clears it before anything else.
unsigned char g_initPending = 1;

constexpr const char* kVariableName = "ZELKQUARNTRACE";

// Keys match exactly: same case, same length.
bool keyIs(const char* key, const char* name) { return strcmp(key, name) == 0; }

void applyItem(const char* key, const char* value, ConfigSettings* s) {
    if (keyIs(key, "PTH")) {
        s->directory = value;  // null without "=": a missing directory
    } else if (keyIs(key, "AFS")) {
        s->logEnabled = true;  // the value is not read
    } else if (keyIs(key, "AFT")) {
        s->binaryEnabled = true;
    } else if (keyIs(key, "NFM")) {
        s->skipDump = true;  // the value is not read
    } else if (value == nullptr) {
        return;  // a numeric key without "=": ignored
    } else if (keyIs(key, "MLV")) {
        s->maxLevel = parseConfigNumber(value);
    } else if (keyIs(key, "MER")) {
        s->errorThreshold = parseConfigNumber(value);
    } else if (keyIs(key, "MAS")) {
        s->assertThreshold = parseConfigNumber(value);
    } else if (keyIs(key, "CMP")) {
        s->componentMask |= 1u << (parseConfigNumber(value) & 31);
    } else if (keyIs(key, "TYP")) {
        s->typeMask |= 1u << (parseConfigNumber(value) & 31);
    } else if (keyIs(key, "RTN")) {
        s->routineCapacity = parseConfigNumber(value);
    } else if (keyIs(key, "TOK")) {
        s->tokenAreaSize = parseConfigNumber(value);
    } else if (keyIs(key, "BUF")) {
        s->bufferSize = parseConfigNumber(value);
    } else if (keyIs(key, "KEP")) {
        const int32_t n = parseConfigNumber(value);
        s->keepBuffers = n < 1 ? 0 : n;  // below 1: no ring
    } else if (keyIs(key, "PTS")) {
        s->perThreadStreams = parseConfigNumber(value) == 1;
    }
}

}  // namespace

ConfigSettings defaultSettings() {
    return ConfigSettings{nullptr, 999, 0, 0, 0, 0, false, false, 0, 0, 0, false, 0, false};
}

bool nextConfigItem(char** cursor, char** key, char** value) {
    *key = nullptr;
    *value = nullptr;
    char* item = *cursor;
    if (item == nullptr || *item == '\0') return false;
    if (char* comma = strchr(item, ',')) {
        *comma = '\0';
        *cursor = comma + 1;
    } else {
        *cursor = nullptr;
    }
    *key = item;
    if (char* equals = strchr(item, '=')) {
        *equals = '\0';
        *value = equals + 1;
    }
    return true;
}

void parseConfigText(char* text, ConfigSettings* settings) {
    char* cursor = text;
    char* key;
    char* value;
    while (nextConfigItem(&cursor, &key, &value)) applyItem(key, value, settings);
    // Every CMP or TYP item sets a bit, so a mask is 0 only when none came.
    if (settings->componentMask == 0) settings->componentMask = 0xFFFFFFFFu;
    if (settings->typeMask == 0) settings->typeMask = 0xFFFFFFFFu;
}

}  // namespace zelk

using namespace zelk;

void CZelkTrace::oneTimeInit() {
    // At most once per process, whichever caller comes first.
    if (__atomic_exchange_n(&g_initPending, 0, __ATOMIC_ACQ_REL) == 0) return;
    beginConfiguration();
    ConfigSettings settings = defaultSettings();
    char* text = platform::copyEnvironment(kVariableName);
    if (text == nullptr) return;  // absent or empty: no trace object for this process

    // A failed allocation leaves the process without a trace object.
    CZelkTrace* trace = installProcessTrace();
    if (trace == nullptr) {
        free(text);
        return;
    }
    control::keepConfiguration(text);  // before the parser splits the text
    parseConfigText(text, &settings);
    // Before the trace starts, so before any end.
    TraceSettings traceSettings = {settings.skipDump, 0, false, settings.keepBuffers,
                                   settings.perThreadStreams};
    if (platform::symbolLoaded(kFunctionTracingMarker)) {
        traceSettings.tokenBytesPerRoutine = kFunctionTokenBytesPerRoutine;
        traceSettings.noticeFullLimits = true;
    }
    configureTraceSettings(traceSettings);
    if (settings.logEnabled || settings.binaryEnabled) {
        // "PTH=" with nothing after it is a missing directory, as "PTH" alone
        // is: an empty one would put every file in the root directory.
        const char* directory =
            settings.directory != nullptr && settings.directory[0] != '\0' ? settings.directory : nullptr;
        trace->startTrace(directory, settings.maxLevel,
                          static_cast<int>(settings.componentMask), static_cast<int>(settings.typeMask),
                          settings.errorThreshold, settings.assertThreshold, settings.logEnabled,
                          settings.binaryEnabled, settings.routineCapacity, settings.tokenAreaSize,
                          settings.bufferSize);
    }
    control::startControl();  // "CTL": after the trace this configuration starts
    free(text);  // startTrace copied the directory
}

void CZelkTrace::processAttach(int attach) {
    // Inside the library: an entry point called from a signal handler that
    // interrupts the load or the end of the trace returns at once.
    EntryGuard entry;
    if (attach != 0) {
        oneTimeInit();
    } else if (CZelkTrace* trace = processTrace()) {
        trace->endTrace();
    }
}

void CZelkTrace::threadAttach(int) {}

// ---- The platform layer's process notifications ----------------------------

void zelk::platform::libraryLoaded() {
    prepareRecordingHandOver();  // before any trace can start
    CZelkTrace::processAttach(1);
}

void zelk::platform::libraryUnloading(bool processEnding) {
    if (processEnding) __atomic_store_n(&g_processTerminating, true, __ATOMIC_SEQ_CST);
    // A process that ends because it is dying of a fault the live file has
    // noted keeps its trace as a death leaves it, for recover to finish with
    // the notice of how it died; an end now would remove the note.
    if (processEnding && platform::faultNoted()) return;
    control::stopControl();  // no control request during or after the end
    CZelkTrace::processAttach(0);
    releaseProcessState();
}

void zelk::platform::forkedChild() {
    control::forgetControl();
    forgetInheritedTrace();
}

extern "C" {

ZELK_API void ZELK_CALL traceStartAPI(const char* directory, int maxLevel, int componentMask,
                                      int typeMask, int errorThreshold, int assertThreshold,
                                      bool logEnabled) {
    EntryGuard entry;
    if (!entry.first()) return;
    platform::ErrorKeeper keepError;
    CZelkTrace::oneTimeInit();
    ControlGuard control;  // keeps the unload from releasing the object meanwhile
    if (CZelkTrace* trace = processTrace())
        trace->startTrace(directory, maxLevel, componentMask, typeMask, errorThreshold,
                          assertThreshold, logEnabled, false, 0, 0, 0);
}

ZELK_API void ZELK_CALL traceEndAPI(void) {
    EntryGuard entry;
    if (!entry.first()) return;
    platform::ErrorKeeper keepError;
    ControlGuard control;
    if (CZelkTrace* trace = processTrace()) trace->endTrace();
}

ZELK_API void ZELK_CALL traceClearAPI(void) {
    EntryGuard entry;
    if (!entry.first()) return;
    platform::ErrorKeeper keepError;
    ControlGuard control;
    if (CZelkTrace* trace = processTrace()) trace->clearTrace();
}

ZELK_API void ZELK_CALL traceFlowAPI(const char* text) {
    EntryGuard entry;
    if (!entry.first()) return;
    ControlGuard control;
    if (CZelkTrace* trace = processTrace()) trace->flowTrace(text, nullptr);
}

ZELK_API int ZELK_CALL traceGetTraceOn(void) { return __atomic_load_n(&traceOn, __ATOMIC_ACQUIRE); }

}  // extern "C"
