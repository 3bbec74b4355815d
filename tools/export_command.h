// The `zelktrace export` and `zelktrace summary` subcommands (see
// commands.h for the calling convention and the exit statuses).
#pragma once

namespace zelk::tools {

// zelktrace export [--svg] [-o OUT] TRACEFILE: the trace as Trace Event
// Format JSON (or an SVG timeline), to OUT or standard output.
int runExport(int argc, char** argv);

// zelktrace summary [--csv] TRACEFILE: calls and time per routine, records
// and depth per thread, on standard output.
int runSummary(int argc, char** argv);

}  // namespace zelk::tools
