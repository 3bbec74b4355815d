/*
 * zelktrace: per-process tracing for the IDE add-in's components.
 *
 * One trace per process, held in one block of memory: a 308-byte header, the
 * routine table, the interned strings (tokens) and a record buffer. Full
 * buffers go to numbered binary files, the end of a trace writes a readable
 * dump, and each record can also be appended to a text log as it is made.
 * Configuration comes from the environment variable "ZELKQUARNTRACE", read
 * once when the library is loaded.
 *
 * Every entry point is safe to call from any thread at any time, never
 * throws, prints nothing, and leaves errno (and the last-error value on
 * Windows) as it found it. A call that cannot record simply returns.
 *
 * This header compiles as C99 and as C++; the class is declared for C++.
 */
#ifndef ZELKTRACE_H
#define ZELKTRACE_H

#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* ---- Export macro and wide character ------------------------------------ */

#if defined(_WIN32)
#  if defined(ZELKTRACE_STATIC)
#    define ZELK_API
#  elif defined(ZELKTRACE_BUILD)
#    define ZELK_API __declspec(dllexport)
#  else
#    define ZELK_API __declspec(dllimport)
#  endif
#  define ZELK_CALL __cdecl
typedef wchar_t ZelkWideChar; /* 16 bits on Windows */
#else
#  define ZELK_API __attribute__((visibility("default")))
#  define ZELK_CALL
#  ifdef __cplusplus
typedef char16_t ZelkWideChar;
#  else
typedef uint16_t ZelkWideChar;
#  endif
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "zelktrace keeps its files as little-endian images of its structures"
#endif

#ifdef __cplusplus
#  include <cstddef>
#  define ZELK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  include <stddef.h>
#  define ZELK_STATIC_ASSERT_CAT2(a, b) a##b
#  define ZELK_STATIC_ASSERT_CAT(a, b) ZELK_STATIC_ASSERT_CAT2(a, b)
#  define ZELK_STATIC_ASSERT(cond, msg) \
     typedef char ZELK_STATIC_ASSERT_CAT(zelk_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

/* ---- Structures that cross the interface (and the files) ---------------- */

/* One entry of the thread table: the platform's thread id and its call depth. */
typedef struct SThreadSlot {
    uint32_t threadId;
    int32_t depth;
} SThreadSlot;
ZELK_STATIC_ASSERT(sizeof(SThreadSlot) == 8, "SThreadSlot is 8 bytes");
ZELK_STATIC_ASSERT(offsetof(SThreadSlot, depth) == 4, "SThreadSlot.depth");

/* One routine table entry; tokens are offsets from the start of the block. */
typedef struct STraceRoutine {
    int32_t nameToken;
    int32_t fileToken;
    int32_t component;
    int32_t level;
} STraceRoutine;
ZELK_STATIC_ASSERT(sizeof(STraceRoutine) == 16, "STraceRoutine is 16 bytes");
ZELK_STATIC_ASSERT(offsetof(STraceRoutine, fileToken) == 4, "STraceRoutine.fileToken");
ZELK_STATIC_ASSERT(offsetof(STraceRoutine, component) == 8, "STraceRoutine.component");
ZELK_STATIC_ASSERT(offsetof(STraceRoutine, level) == 12, "STraceRoutine.level");

#define ZELK_THREAD_SLOTS 24

/*
 * The trace header: offset 0 of the trace block and of the trace file.
 * Each lock byte is 1 when free and 0 when held; the three bytes after it
 * stay 0.
 */
typedef struct STraceHeader {
    uint8_t counterLock;        /* 0x000 guards errorCount, assertCount */
    uint8_t counterLockPad[3];
    uint32_t processId;         /* 0x004 */
    int32_t traceSize;          /* 0x008 bytes of the control region */
    int32_t active;             /* 0x00C 1 while recording */
    int32_t version;            /* 0x010 always 1 */
    int32_t logEnabled;         /* 0x014 */
    int32_t maxLevel;           /* 0x018 */
    uint32_t componentMask;     /* 0x01C */
    uint32_t typeMask;          /* 0x020 */
    int32_t errorThreshold;     /* 0x024 */
    int32_t assertThreshold;    /* 0x028 */
    int32_t errorCount;         /* 0x02C */
    int32_t assertCount;        /* 0x030 */
    uint8_t routineLock;        /* 0x034 guards routineCount and the table */
    uint8_t routineLockPad[3];
    int32_t routineCapacity;    /* 0x038 */
    int32_t routineCount;       /* 0x03C */
    uint8_t tokenLock;          /* 0x040 guards tokenNext and the token area */
    uint8_t tokenLockPad[3];
    int32_t tokenLimit;         /* 0x044 end of the token area (= traceSize) */
    int32_t tokenNext;          /* 0x048 next free token byte */
    int32_t tokenAreaSize;      /* 0x04C */
    uint8_t threadLock;         /* 0x050 guards threadCount and threads */
    uint8_t threadLockPad[3];
    int32_t threadCount;        /* 0x054 slots in use, 0 to 24 */
    SThreadSlot threads[ZELK_THREAD_SLOTS]; /* 0x058 */
    uint8_t bufferLock;         /* 0x118 guards the buffer and binary files */
    uint8_t bufferLockPad[3];
    int32_t recordCount;        /* 0x11C records stored since start or clear */
    int32_t bufferOffset;       /* 0x120 = traceSize */
    int32_t bufferSize;         /* 0x124 the buffer's 20-byte header included */
    int32_t bufferCount;        /* 0x128 buffers begun since start or clear */
    int32_t reserved;           /* 0x12C always 0 */
    int32_t bufferIndex;        /* 0x130 always 0 */
} STraceHeader;
ZELK_STATIC_ASSERT(sizeof(STraceHeader) == 308, "STraceHeader is 308 bytes");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, processId) == 0x004, "processId");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, traceSize) == 0x008, "traceSize");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, active) == 0x00C, "active");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, version) == 0x010, "version");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, logEnabled) == 0x014, "logEnabled");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, maxLevel) == 0x018, "maxLevel");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, componentMask) == 0x01C, "componentMask");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, typeMask) == 0x020, "typeMask");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, errorThreshold) == 0x024, "errorThreshold");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, assertThreshold) == 0x028, "assertThreshold");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, errorCount) == 0x02C, "errorCount");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, assertCount) == 0x030, "assertCount");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, routineLock) == 0x034, "routineLock");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, routineCapacity) == 0x038, "routineCapacity");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, routineCount) == 0x03C, "routineCount");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, tokenLock) == 0x040, "tokenLock");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, tokenLimit) == 0x044, "tokenLimit");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, tokenNext) == 0x048, "tokenNext");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, tokenAreaSize) == 0x04C, "tokenAreaSize");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, threadLock) == 0x050, "threadLock");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, threadCount) == 0x054, "threadCount");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, threads) == 0x058, "threads");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, bufferLock) == 0x118, "bufferLock");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, recordCount) == 0x11C, "recordCount");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, bufferOffset) == 0x120, "bufferOffset");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, bufferSize) == 0x124, "bufferSize");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, bufferCount) == 0x128, "bufferCount");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, reserved) == 0x12C, "reserved");
ZELK_STATIC_ASSERT(offsetof(STraceHeader, bufferIndex) == 0x130, "bufferIndex");

/* The header of the record buffer and, byte for byte, of each buffer file. */
typedef struct STraceBuffer {
    int32_t sequence;    /* buffer number since start or clear */
    int32_t size;        /* bytes of the whole buffer (= bufferSize) */
    int32_t firstRecord; /* number of its first record */
    int32_t recordCount; /* records in this buffer */
    int32_t used;        /* bytes in use, header included; 20 when empty */
} STraceBuffer;
ZELK_STATIC_ASSERT(sizeof(STraceBuffer) == 20, "STraceBuffer is 20 bytes");
ZELK_STATIC_ASSERT(offsetof(STraceBuffer, size) == 4, "STraceBuffer.size");
ZELK_STATIC_ASSERT(offsetof(STraceBuffer, firstRecord) == 8, "STraceBuffer.firstRecord");
ZELK_STATIC_ASSERT(offsetof(STraceBuffer, recordCount) == 12, "STraceBuffer.recordCount");
ZELK_STATIC_ASSERT(offsetof(STraceBuffer, used) == 16, "STraceBuffer.used");

/*
 * The common 32-byte record header. The payload follows with no padding;
 * records lie unaligned in a buffer, so read them through memcpy.
 */
typedef struct STraceRecord {
    int32_t type;       /* 0 to 16 */
    int32_t size;       /* whole record, header included */
    int32_t probe;      /* 0 for Enter, 999 for Exit */
    int32_t line;
    int32_t routineId;
    int32_t threadNo;   /* slot of the thread table, 0 to 23 */
    int32_t depth;
    uint32_t timestamp; /* milliseconds since the library was loaded */
} STraceRecord;
ZELK_STATIC_ASSERT(sizeof(STraceRecord) == 32, "STraceRecord is 32 bytes");
ZELK_STATIC_ASSERT(offsetof(STraceRecord, size) == 4, "STraceRecord.size");
ZELK_STATIC_ASSERT(offsetof(STraceRecord, probe) == 8, "STraceRecord.probe");
ZELK_STATIC_ASSERT(offsetof(STraceRecord, line) == 12, "STraceRecord.line");
ZELK_STATIC_ASSERT(offsetof(STraceRecord, routineId) == 16, "STraceRecord.routineId");
ZELK_STATIC_ASSERT(offsetof(STraceRecord, threadNo) == 20, "STraceRecord.threadNo");
ZELK_STATIC_ASSERT(offsetof(STraceRecord, depth) == 24, "STraceRecord.depth");
ZELK_STATIC_ASSERT(offsetof(STraceRecord, timestamp) == 28, "STraceRecord.timestamp");

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Exported flags ------------------------------------------------------ */

/* 1 while a trace records, else 0. Clients may test it before calling in. */
ZELK_API extern int traceOn;
/* The recording trace's highest routine level, else 0. */
ZELK_API extern int traceMaxLevel;

/* ---- Spin locks: one byte, 1 free, 0 (or anything but 1) held ---------- */

ZELK_API void ZELK_CALL exsInit(unsigned char* lock);  /* set free, whatever it was */
ZELK_API void ZELK_CALL exsEnter(unsigned char* lock); /* wait until taken; not recursive */
ZELK_API void ZELK_CALL exsExit(unsigned char* lock);  /* release (same as exsInit) */

/* ---- Record entry points ------------------------------------------------ */

/* Enter a routine. Pass 0 the first time; keep and pass back the id returned.
 * Returns 0 when the routine is filtered out, the table is full or no trace
 * records. Null names return 0. */
ZELK_API int ZELK_CALL traceEntryAPI(int routineId, const char* routineName, int component,
                                     int level, const char* fileName, int line);
/* Leave a routine; routine id 0 does nothing. */
ZELK_API void ZELK_CALL traceExitAPI(int routineId, int rc, int line);
/* Error and assertion reports are counted even when filtered; null text or
 * routine id 0 does nothing. */
ZELK_API void ZELK_CALL traceErrorAPI(int routineId, int probe, const char* text, int rc, int line);
ZELK_API void ZELK_CALL traceErrorWAPI(int routineId, int probe, const ZelkWideChar* text, int rc,
                                       int line);
ZELK_API void ZELK_CALL traceAssertAPI(int routineId, int probe, const char* text, int line);
ZELK_API void ZELK_CALL traceAssertWAPI(int routineId, int probe, const ZelkWideChar* text, int line);
ZELK_API void ZELK_CALL traceSQLAPI(int routineId, int probe, const char* text, int line);
ZELK_API void ZELK_CALL traceXMLAPI(int routineId, int probe, const char* text, int line);
ZELK_API void ZELK_CALL traceXMLWAPI(int routineId, int probe, const ZelkWideChar* text, int line);
ZELK_API void ZELK_CALL traceTextAPI(int routineId, int probe, const char* text, int line);
ZELK_API void ZELK_CALL traceTextWAPI(int routineId, int probe, const ZelkWideChar* text, int line);
/* Text and a byte dump; dataLength above 0 with null data, or a negative
 * dataLength, makes no record. */
ZELK_API void ZELK_CALL traceDataAPI(int routineId, int probe, const char* text, const void* data,
                                     int dataLength, int line);
ZELK_API void ZELK_CALL traceDataWAPI(int routineId, int probe, const ZelkWideChar* text,
                                      const void* data, int dataLength, int line);

/* ---- Trace control ------------------------------------------------------- */

/* Start (or restart) a trace with the text log only (no binary files) and the
 * default sizes. A null directory means the current working directory. */
ZELK_API void ZELK_CALL traceStartAPI(const char* directory, int maxLevel, int componentMask,
                                      int typeMask, int errorThreshold, int assertThreshold,
                                      bool logEnabled);
/* End the trace: write the last buffer, the trace file and the dump. */
ZELK_API void ZELK_CALL traceEndAPI(void);
/* Restart record numbering, buffers and the error and assertion counts. */
ZELK_API void ZELK_CALL traceClearAPI(void);
/* Has no effect. */
ZELK_API void ZELK_CALL traceFlowAPI(const char* text);
/* 1 while a trace records, else 0. */
ZELK_API int ZELK_CALL traceGetTraceOn(void);
/* Set the output directory of the binary files; null means write no files. */
ZELK_API void ZELK_CALL traceSetFileAPI(const char* directory);
/* Write the dump of a trace file (null: this process's) to standard output. */
ZELK_API void ZELK_CALL traceFormatAPI(const char* traceFileName);

/* ---- Install path look-ups ---------------------------------------------- */

/* Read the install directory once per process. */
ZELK_API void ZELK_CALL tamInitZelk(void);
/* Copy the install directory into path when its length is below pathSize;
 * returns its length either way. A null path copies nothing. */
ZELK_API int ZELK_CALL tamGetZelkPath(char* path, int pathSize);
/* Direct look-ups into a buffer of maxLength + 1 bytes; 0 when not found. */
ZELK_API int ZELK_CALL tamGetZelkPath8(char* path, int maxLength);
ZELK_API int ZELK_CALL tamGetZelkPath9Client(char* path, int maxLength);
ZELK_API int ZELK_CALL tamGetZelkPath9Server(char* path, int maxLength);

#ifdef __cplusplus
} /* extern "C" */

/* ---- The trace class ----------------------------------------------------- */

/* The library's own access to the private members, for its subsystems and
 * its tests (src/trace/access.h); not part of the interface. */
namespace zelk {
struct TraceInternals;
}

/*
 * The trace object. The process has one, created by the configuration step
 * and never released; every entry point works through it. Its members may be
 * called directly, but the record members expect an active trace.
 */
class ZELK_API CZelkTrace {
public:
    CZelkTrace();
    ~CZelkTrace();
    CZelkTrace& operator=(const CZelkTrace& other);

    void startTrace(const char* directory, int maxLevel, int componentMask, int typeMask,
                    int errorThreshold, int assertThreshold, bool logEnabled, bool binaryEnabled,
                    int routineCapacity, int tokenAreaSize, int bufferSize);
    void endTrace();
    void clearTrace();
    int isActive();
    void flowTrace(const char* text, FILE* stream);

    void writeRecord(STraceRecord* record);

    int getCurrentThreadNo();
    int isEnabled();
    void addDepth(int threadNo);
    void subDepth(int threadNo);
    int getDepth(int threadNo);
    int isValidLevel(int level);
    int isValidComponent(int component);
    int isValidType(int type);
    void addError();
    void addAssert();
    int newTraceRoutineId(const char* fileName, const char* routineName, int component, int level);

    void formatTrace(const char* traceFileName, FILE* stream);
    void formatRecord(FILE* stream, STraceRecord* record, int recordNumber);
    void flushRecord(STraceRecord* record);

    static void oneTimeInit();
    static void processAttach(int attach);
    static void threadAttach(int attach);

private:
    friend struct zelk::TraceInternals;

    STraceBuffer* traceBuffer();
    void initBuffer();
    void writeBuffer();
    void writeTrace();
    bool readTrace(const char* fileName);
    bool readBuffer(const char* traceFileName, STraceBuffer* buffer, int number);
    STraceRoutine* traceRoutine(int routineId);
    int addToken(const char* text);
    const char* getToken(int token);
    void formatBuffers(const char* traceFileName, FILE* stream);
    void formatBuffer(STraceBuffer* buffer, FILE* stream);
    void formatData(FILE* stream, char* data, int dataLength);
    void formatText(FILE* stream, char* text, int textLength);
    void formatTextW(FILE* stream, ZelkWideChar* text, int textLength);

    STraceHeader* block;
    bool binaryEnabled;
    unsigned char logLock;
};
#endif /* __cplusplus */

#endif /* ZELKTRACE_H */
