// Internal interface of the configuration step: the item splitter, the number
// reader and the settings parser, pure functions that tests feed strings.
#pragma once

#include <climits>
#include <cstdint>

namespace zelk {

// The eleven settings, in the order of startTrace's parameters, and the
// process-wide switches beside them.
struct ConfigSettings {
    const char* directory;  // points into the parsed text; null when none
    int32_t maxLevel;
    uint32_t componentMask;
    uint32_t typeMask;
    int32_t errorThreshold;
    int32_t assertThreshold;
    bool logEnabled;
    bool binaryEnabled;
    int32_t routineCapacity;
    int32_t tokenAreaSize;
    int32_t bufferSize;
    // "NFM": keep the binary files but write no dump when the trace ends
    // (`zelktrace format` makes it from the files later).
    bool skipDump;
    // "KEP": only the newest keepBuffers buffer files stay; 0 keeps them all.
    int32_t keepBuffers;
    // "PTS=1": a buffer and buffer files per thread slot; 0 or absent: one.
    bool perThreadStreams;
};

// Exported by the function-tracing library: when the configuration step
// finds it loaded, the string area is sized for the routine table.
constexpr const char* kFunctionTracingMarker = "zelkFunctionTracingLoaded";

// The starting values: maxLevel 999, everything else 0, none or off.
ConfigSettings defaultSettings();

// Splits the next item off the text at *cursor, in place: the "," that ends
// it and the item's first "=" become zero bytes.
//   "MLV=5,AFS"  => key "MLV", value "5"; then key "AFS", value null
//   "PTH=a=b"    => key "PTH", value "a=b"
//   "PTH="       => key "PTH", value ""
// Returns false when there is no further item.
bool nextConfigItem(char** cursor, char** key, char** value);

// Reads a decimal number as atol does (leading white space, an optional
// sign, digits up to the first other character), saturating at the 32-bit
// limits instead of overflowing. Reads no further than end when one is
// given. Inline: the function-tracing library reads its keys with it too.
inline int32_t parseConfigNumber(const char* text, const char* end = nullptr) {
    auto more = [&](const char* p) { return end == nullptr || p < end; };
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const char* p = text;
    while (more(p) && isSpace(*p)) ++p;
    bool negative = false;
    if (more(p) && (*p == '+' || *p == '-')) negative = *p++ == '-';
    constexpr int64_t kSaturated = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; more(p) && *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > kSaturated) magnitude = kSaturated;
    }
    const int64_t n = negative ? -magnitude : magnitude;
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

// Applies every item of text (modified in place) to settings, then turns a
// mask that no item touched into all ones.
void parseConfigText(char* text, ConfigSettings* settings);

}  // namespace zelk
