// The text formatter: the text of one record, the dump of a trace file, with
// the problems of its buffer files handed to the caller instead of dropped.
// The recorder's own dump, its text log and the tools all write through here.
#pragma once

#include <cstdio>

#include "format/walk.h"

namespace zelk {

// Writes the dump of trace file `traceFileName` to `stream`, the same text
// traceFormatAPI writes. Missing, short, unreadable and damaged buffer files
// go to problems->onProblem when problems is given. Returns false, having
// written nothing, when the trace file cannot be loaded.
// With BufferNumbers::Checked (the tools) a buffer file that holds another
// buffer than its name says is reported and left out; the library's own
// dump shows every buffer file as it is (Unchecked).
bool writeTraceDump(const char* traceFileName, FILE* stream, TraceVisitor* problems,
                    BufferNumbers numbers = BufferNumbers::Checked);

// The same for a trace file the caller has loaded already.
void writeLoadedDump(LoadedTrace& loaded, const char* traceFileName, FILE* stream, TraceVisitor* problems);
void writeLoadedDump(LoadedTrace& loaded, TraceFiles& files, FILE* stream, TraceVisitor* problems);

// The dump of any control region: the header summary, every record of the
// buffer files, the end line. Nothing when block or stream is null.
void writeDump(const STraceHeader* block, const char* traceFileName, FILE* stream, TraceVisitor* problems,
               BufferNumbers numbers);
void writeDump(const STraceHeader* block, TraceFiles& files, FILE* stream, TraceVisitor* problems,
               BufferNumbers numbers);

// The dump's line for buffers dropped by KEP, written before the first kept
// record.
void writeDroppedLine(FILE* stream, const DroppedBuffers& dropped);

// The records of one buffer image (block->bufferSize bytes), numbered.
void writeBufferDump(const STraceHeader* block, const unsigned char* buffer, FILE* stream);

// The text of one record whose parts were checked to lie inside it, its
// names looked up in `block`; numbered when recordNumber >= 0.
void writeRecordText(const STraceHeader* block, FILE* stream, const unsigned char* record,
                     const STraceRecord& head, const RecordParts& parts, int recordNumber);
// The same for a record of unchecked parts (it may lie unaligned): one
// whose parts do not lie within its own size shows its head line alone.
void writeRecord(const STraceHeader* block, FILE* stream, const unsigned char* record, int recordNumber);

// The parts of a record's text: data bytes as hex-dump lines, a narrow text
// and a wide one (units read byte-wise; a binary stream gets them as they
// are), each with its line feed.
void writeDataLines(FILE* stream, const unsigned char* data, int dataLength);
void writeNarrowText(FILE* stream, const char* text);
void writeWideText(FILE* stream, const unsigned char* units);

}  // namespace zelk
