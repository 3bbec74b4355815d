// What a record holds, as the files store it: the type numbers, the names
// the dump prints for types and components, and where each payload lies.
#pragma once

#include <cstdint>

namespace zelk {

enum RecordType : int32_t {
    kEnter = 0,
    kExit = 1,
    kError = 2,
    kErrorW = 3,
    kAssert = 4,
    kAssertW = 5,
    kSql = 6,
    kXml = 7,
    kText = 8,
    kTextW = 9,
    kData = 10,
    kDataW = 11,
    kXmlW = 16,
};

constexpr int kComponentNameCount = 11;  // ten names and an empty entry 10
constexpr int kRecordTypeCount = 17;
extern const char* const kComponentNames[kComponentNameCount];
extern const char* const kRecordTypeNames[kRecordTypeCount];

// The component's name, or null for a number without one (10 included).
const char* componentName(int32_t component);
// The record type's name, or null outside 0 to 16.
const char* recordTypeName(int32_t type);

// A Text record with routine id 0 is a notice of the library itself (no
// entry point makes a record without a routine id): that the routine table
// or the string area of the trace is full, naming the setting that raises
// the limit. It is made once per trace and limit, whatever the filters.
constexpr int32_t kNoticeRoutineId = 0;

// Payload offsets, from the start of a record.
constexpr int32_t kExitRcOffset = 32;
constexpr int32_t kRcTextLengthOffset = 36;  // records with a code: rc at 32
constexpr int32_t kRcTextOffset = 40;
constexpr int32_t kTextLengthOffset = 32;    // records with text only
constexpr int32_t kTextOffset = 36;
constexpr int32_t kDataTextLengthOffset = 32;
constexpr int32_t kDataLengthOffset = 36;
constexpr int32_t kDataTextOffset = 40;

}  // namespace zelk
