/*
 * zelktrace C++ helpers: a scope guard that records a routine's Enter and
 * Exit, and one-line helpers for the other records that fill in the source
 * line. They call the C entry points of zelktrace.h and add nothing to the
 * files.
 *
 *   int loadModel(const char* name) {
 *       ZELK_TRACE_SCOPE(4, 2);                  // component DataModel, level 2
 *       ZELK_TRACE_TEXT(1, name);
 *       if (!openModel(name)) {
 *           ZELK_TRACE_ERROR(2, "cannot open the model", -1);
 *           return ZELK_TRACE_RETURN(-1);        // Exit record with rc -1
 *       }
 *       return ZELK_TRACE_RETURN(0);
 *   }
 *
 * While no trace records, a helper costs one test of the exported flag
 * traceOn and evaluates none of its arguments; a scope costs that test and
 * one of its own saved id when it ends.
 */
#ifndef ZELKTRACE_HPP
#define ZELKTRACE_HPP

#include <atomic>
#include <exception>
#include <type_traits>

#include "zelktrace.h"

namespace zelktrace {

/* The Exit code of a scope left by an exception: the exception code of a
 * C++ throw on Windows, so that the record reads "RC = ... E06D7363". */
constexpr int kExceptionReturnCode = static_cast<int>(0xE06D7363u);

/* True while a trace records: one relaxed load of traceOn. The flag is a
 * hint (a trace may stop right after), which the entry points tolerate. */
inline bool tracing() noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_expect(__atomic_load_n(&traceOn, __ATOMIC_RELAXED), 0) != 0;
#else
    return *static_cast<volatile int*>(&traceOn) != 0;
#endif
}

/*
 * One routine's registration, meant as a function-local static (it is
 * constant-initialised, so it costs no guard). The first entry while a
 * trace records registers the routine, once however many threads enter at
 * the same time; later entries reuse its id. An entry that is refused (no
 * trace, level or component filtered out, table full) registers nothing and
 * the next entry asks again. Ids belong to the trace that gave them: after
 * traceEndAPI and a new start they name nothing, as for any client of
 * traceEntryAPI.
 */
class Routine {
public:
    constexpr Routine(const char* name, int component, int level, const char* fileName) noexcept
        : name_(name), fileName_(fileName), component_(component), level_(level), id_(0),
          lock_(1) {}
    Routine(const Routine&) = delete;
    Routine& operator=(const Routine&) = delete;

    /* Records Enter; returns the routine id, or 0 when nothing was entered. */
    int enter(int line) noexcept {
        const int id = id_.load(std::memory_order_acquire);
        if (id != 0) return traceEntryAPI(id, name_, component_, level_, fileName_, line);
        return registerAndEnter(line);
    }

    /* The id given out so far, or 0. */
    int id() const noexcept { return id_.load(std::memory_order_acquire); }

private:
    int registerAndEnter(int line) noexcept {
        /* Serialises the first entries, so that racing threads do not each
         * register the routine. The core never calls back, so holding this
         * lock over traceEntryAPI cannot deadlock. */
        exsEnter(&lock_);
        int id = id_.load(std::memory_order_relaxed);
        const bool registered = id != 0;
        if (!registered) {
            id = traceEntryAPI(0, name_, component_, level_, fileName_, line);
            if (id != 0) id_.store(id, std::memory_order_release);
        }
        exsExit(&lock_);
        return registered ? traceEntryAPI(id, name_, component_, level_, fileName_, line) : id;
    }

    const char* name_;
    const char* fileName_;
    int component_;
    int level_;
    std::atomic<int> id_;
    unsigned char lock_; /* exs spin lock: 1 free, 0 held */
};

/*
 * Records Enter when made and Exit when it goes, also when an exception
 * leaves the scope (then with kExceptionReturnCode). The Exit record carries
 * the return code and line last given to setReturnCode, by default 0 and the
 * scope's own line.
 */
class Scope {
public:
    Scope(Routine& routine, int line) noexcept : id_(0), rc_(0), line_(line), exceptions_(0) {
        if (tracing()) {
            id_ = routine.enter(line);
            /* Exceptions already in flight (a scope inside a destructor run
             * by unwinding) do not count as leaving this one by exception. */
            if (id_ != 0) exceptions_ = std::uncaught_exceptions();
        }
    }
    ~Scope() {
        if (id_ != 0) leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    /* The routine id for the other records, or 0 when nothing was entered. */
    int id() const noexcept { return id_; }

    void setReturnCode(int rc, int line) noexcept {
        rc_ = rc;
        line_ = line;
    }

    /* Sets the return code from value (an integer, enum or bool) and hands
     * value back: return ZELK_TRACE_RETURN(x). */
    template <typename T>
    T returning(T value, int line) noexcept {
        static_assert(std::is_integral<T>::value || std::is_enum<T>::value,
                      "the return code is an int; use ZELK_TRACE_RC for other types");
        setReturnCode(static_cast<int>(value), line);
        return value;
    }

private:
    void leave() noexcept {
        const bool unwinding = std::uncaught_exceptions() > exceptions_;
        traceExitAPI(id_, unwinding ? kExceptionReturnCode : rc_, line_);
    }

    int id_;
    int rc_;
    int line_;
    int exceptions_;
};

/* ---- Records on behalf of a routine ------------------------------------------
 * Each does nothing when no trace records or routineId is 0; otherwise it is
 * the entry point of the same name (zelktrace.h), with its filters. Safe from
 * any thread. */

inline void error(int routineId, int probe, const char* text, int rc, int line) noexcept {
    if (tracing() && routineId != 0) traceErrorAPI(routineId, probe, text, rc, line);
}
inline void error(int routineId, int probe, const ZelkWideChar* text, int rc, int line) noexcept {
    if (tracing() && routineId != 0) traceErrorWAPI(routineId, probe, text, rc, line);
}
inline void assertion(int routineId, int probe, const char* text, int line) noexcept {
    if (tracing() && routineId != 0) traceAssertAPI(routineId, probe, text, line);
}
inline void assertion(int routineId, int probe, const ZelkWideChar* text, int line) noexcept {
    if (tracing() && routineId != 0) traceAssertWAPI(routineId, probe, text, line);
}
inline void sql(int routineId, int probe, const char* text, int line) noexcept {
    if (tracing() && routineId != 0) traceSQLAPI(routineId, probe, text, line);
}
inline void xml(int routineId, int probe, const char* text, int line) noexcept {
    if (tracing() && routineId != 0) traceXMLAPI(routineId, probe, text, line);
}
inline void xml(int routineId, int probe, const ZelkWideChar* text, int line) noexcept {
    if (tracing() && routineId != 0) traceXMLWAPI(routineId, probe, text, line);
}
inline void text(int routineId, int probe, const char* text, int line) noexcept {
    if (tracing() && routineId != 0) traceTextAPI(routineId, probe, text, line);
}
inline void text(int routineId, int probe, const ZelkWideChar* text, int line) noexcept {
    if (tracing() && routineId != 0) traceTextWAPI(routineId, probe, text, line);
}
inline void data(int routineId, int probe, const char* text, const void* bytes, int length,
                 int line) noexcept {
    if (tracing() && routineId != 0) traceDataAPI(routineId, probe, text, bytes, length, line);
}
inline void data(int routineId, int probe, const ZelkWideChar* text, const void* bytes, int length,
                 int line) noexcept {
    if (tracing() && routineId != 0) traceDataWAPI(routineId, probe, text, bytes, length, line);
}

}  // namespace zelktrace

/* ---- Macros -------------------------------------------------------------------
 * ZELK_TRACE_SCOPE opens the routine for the rest of the enclosing block
 * (one per block); the others refer to it and fill in __LINE__. Their
 * arguments are evaluated only while a trace records, so they should have no
 * side effects (as with assert). */

#if defined(__GNUC__) || defined(__clang__)
#  define ZELK_TRACE_FUNCTION_NAME __PRETTY_FUNCTION__
#elif defined(_MSC_VER)
#  define ZELK_TRACE_FUNCTION_NAME __FUNCSIG__
#else
#  define ZELK_TRACE_FUNCTION_NAME __func__
#endif

/* Wide text literals of the platform's ZelkWideChar. */
#if defined(_WIN32)
#  define ZELK_WTEXT(s) L##s
#else
#  define ZELK_WTEXT(s) u##s
#endif

#define ZELK_TRACE_NAMED_SCOPE(name, component, level)                                     \
    static ::zelktrace::Routine zelkTraceRoutine_((name), (component), (level), __FILE__); \
    ::zelktrace::Scope zelkTraceScope_(zelkTraceRoutine_, __LINE__)

/* The enclosing function's name (its full signature where the compiler
 * gives one), its source file and the scope's line. */
#define ZELK_TRACE_SCOPE(component, level) \
    ZELK_TRACE_NAMED_SCOPE(ZELK_TRACE_FUNCTION_NAME, component, level)

#define ZELK_TRACE_RC(rc) zelkTraceScope_.setReturnCode((rc), __LINE__)
#define ZELK_TRACE_RETURN(value) zelkTraceScope_.returning((value), __LINE__)

#define ZELK_TRACE_ON_() (::zelktrace::tracing() && zelkTraceScope_.id() != 0)

#define ZELK_TRACE_ERROR(probe, message, rc)                                           \
    do {                                                                               \
        if (ZELK_TRACE_ON_())                                                          \
            ::zelktrace::error(zelkTraceScope_.id(), (probe), (message), (rc), __LINE__); \
    } while (0)
/* Records the condition's text as an assertion when it is false. */
#define ZELK_TRACE_ASSERT(probe, condition)                                            \
    do {                                                                               \
        if (ZELK_TRACE_ON_() && !(condition))                                          \
            ::zelktrace::assertion(zelkTraceScope_.id(), (probe), #condition, __LINE__); \
    } while (0)
#define ZELK_TRACE_SQL(probe, message)                                                 \
    do {                                                                               \
        if (ZELK_TRACE_ON_())                                                          \
            ::zelktrace::sql(zelkTraceScope_.id(), (probe), (message), __LINE__);      \
    } while (0)
#define ZELK_TRACE_XML(probe, message)                                                 \
    do {                                                                               \
        if (ZELK_TRACE_ON_())                                                          \
            ::zelktrace::xml(zelkTraceScope_.id(), (probe), (message), __LINE__);      \
    } while (0)
#define ZELK_TRACE_TEXT(probe, message)                                                \
    do {                                                                               \
        if (ZELK_TRACE_ON_())                                                          \
            ::zelktrace::text(zelkTraceScope_.id(), (probe), (message), __LINE__);     \
    } while (0)
#define ZELK_TRACE_DATA(probe, message, bytes, length)                                 \
    do {                                                                               \
        if (ZELK_TRACE_ON_())                                                          \
            ::zelktrace::data(zelkTraceScope_.id(), (probe), (message), (bytes),       \
                              (length), __LINE__);                                     \
    } while (0)

#endif /* ZELKTRACE_HPP */
