// The names of a trace's files, in one place: every relation between the
// names kx<pid>.<ext> a trace's files carry, as pure functions of the text.
// Nothing here looks at a file.
//
//   kx<pid>.trc            the trace file; kx<pid>.<k> its buffer files,
//                          kx<pid>.fmt the dump
//   kx<pid>.live           the live file of a trace that has not ended
//   kx<pid>-<n>.live       a stale one set aside, with its kx<pid>-<n>.trc, ...
//   kx<pid>.live-new       a live file being made: never a live file
//   kx<pid>-snapshot<n>    the stem of a running trace's snapshot
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk {

bool endsWith(const std::string& text, const std::string& tail);

// `name`, which ends with `from`, with that end replaced by `to`.
std::string withSuffix(const std::string& name, const std::string& from, const std::string& to);

// Buffer file `number` of a trace file: the name's last three characters
// replaced by the number, as readBuffer names it ("kx12.trc" -> "kx12.7").
std::string bufferFileName(const std::string& traceFile, int32_t number);
// Buffer file `number` of stream `slot` of a per-thread trace: the name's
// last three characters replaced by "t<slot>.<number>" ("kx12.trc" ->
// "kx12.t3.7").
std::string streamBufferFileName(const std::string& traceFile, int32_t slot, int32_t number);
// Buffer file `number` of a live file: its extension replaced by the number
// ("kx12.live" -> "kx12.7").
std::string liveBufferFileName(const std::string& liveFile, int32_t number);

// The live file of a trace file: its extension replaced by ".live", or
// ".live" appended to a name without one.
std::string liveFileOfTraceFile(const std::string& traceFile);
// The live file beside a trace file "x.trc" ("x.live"); "" for a name that
// does not end in ".trc".
std::string liveFileBeside(const std::string& traceFile);

// The process id a live file's name gives: the digits after "kx" in
// "kx<digits>.live" and "kx<digits>-<digits>.live" (directories before it
// allowed); false for any other name, "kx<pid>.live-new" included.
bool liveFileNameProcess(const char* liveFileName, uint32_t* processId);
// A base name "kx<digits>.live": a process's own live file, not one set
// aside.
bool isOwnLiveFileName(const char* baseName);

// The stem "dir/kx<pid>" that the names of a live file's set-aside and
// snapshot files start with: the live file's own without ".live" and, for
// a set-aside one, without its "-<n>".
std::string liveBaseStem(const std::string& liveFile);
// "<base>-<n>": where a stale trace's files are set aside.
std::string setAsideStem(const std::string& base, int n);
// "<base>-snapshot<n>": where recover --force writes a running trace's snapshot.
std::string snapshotStem(const std::string& base, int n);

// ---- The names the trace itself makes -------------------------------------------
// Written into the caller's memory, so that the trace allocates nothing but
// the name's own. Each returns the name's length as snprintf does (cut to
// fit `room`; room 0 asks only for the length), or -1.

// "kx<pid>": what the name of every file of the process starts with, the
// id as "%d" prints it.
int formatProcessPrefix(char* to, size_t room, uint32_t processId);
// "<directory><separator>kx<pid>.<extension>": the process's trace file
// ("trc"), buffer files ("<k>"), log, live file.
int formatProcessFileName(char* to, size_t room, const char* directory, char separator, uint32_t processId,
                          const char* extension);
// "<directory><separator>kx<pid>-<n>.<extension>": a stale trace's file set
// aside to the stem n (setAsideStem's relation, n as "%u" prints it).
int formatSetAsideFileName(char* to, size_t room, const char* directory, char separator, uint32_t processId,
                           uint32_t n, const char* extension);
// The extension a live file is made under, and moved from to "live" once it
// is whole: no reader takes "kx<pid>.live-new" for a live file.
constexpr char kLiveTemporaryExtension[] = "live-new";

}  // namespace zelk
