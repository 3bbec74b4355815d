// Fuzzes the readers of a per-thread trace: the merge of its stream buffer
// files, the dump and the timeline events made from it, and the live image
// of a per-thread trace's live file, from arbitrary bytes.
//
// Input: one flag byte, the 16-bit little-endian lengths of the trace part
// and of each stream part, then the parts. A stream part starts with its
// slot and buffer number (one byte each). Flags:
//   bits 0-1   number of stream files (0 to 3)
//   bit 2      pad the trace file with zeros up to traceSize and the table
//   bit 3      pad each stream file with zeros up to the header's bufferSize
//   bit 4      read the parts as a live file too: the trace part as its
//              block's control region and table, the stream parts in their
//              slots' buffers
// The trace part is marked a per-thread trace (bufferIndex), so that every
// input reaches the merge.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "export_source.h"
#include "format/format.h"
#include "format/live_image.h"
#include "format/streams_merge.h"
#include "format/walk.h"
#include "trace/live.h"
#include "trace/streams.h"
#include "trace_input.h"

namespace {

constexpr size_t kLiveLimit = size_t{4} << 20;  // a live file larger than this is not built

int32_t headerField(const std::string& trace, size_t offset) { return zelkfuzz::le32At(trace, offset); }

// Counts what the walk hands out, so that the sanitizers see it read.
class Counter : public zelkfuzz::ProblemSink {
public:
    void onOrderedRecord(int32_t number, uint64_t time, const unsigned char* record, const STraceRecord& head,
                         const zelk::RecordParts& parts) override {
        total += static_cast<size_t>(number) + static_cast<size_t>(time) + record[head.size - 1] +
                 static_cast<size_t>(parts.textUnits);
    }
};

void readAll(zelk::TraceFiles& files) {
    zelk::LoadedTrace loaded;
    if (!loaded.load(files)) return;
    Counter counter;
    zelk::walkTrace(loaded.header(), files, counter);
    zelk::writeLoadedDump(loaded, files, zelkfuzz::discardStream(), &counter);
}

// The live header, valid, for a block of `blockSize` bytes.
void writeLiveHeader(std::string& file, int32_t processId, int32_t blockSize) {
    zelk::SLiveHeader header{};
    memcpy(header.magic, zelk::kLiveMagic, sizeof header.magic);
    header.version = zelk::kLiveVersion;
    header.blockOffset = zelk::kLiveBlockOffset;
    header.processId = static_cast<uint32_t>(processId);
    header.blockSize = blockSize;
    header.state = zelk::kLiveRecording;
    memcpy(&file[0], &header, sizeof header);
}

// The parts laid out as a live file of a per-thread trace.
void readAsLive(const std::string& trace, const std::string (&parts)[3], int count) {
    const int32_t traceSize = headerField(trace, offsetof(STraceHeader, traceSize));
    const int32_t bufferSize = headerField(trace, offsetof(STraceHeader, bufferSize));
    if (traceSize < zelk::kHeaderSize || bufferSize < zelk::kBufferHeaderSize) return;
    const int64_t blockSize = zelk::streamBlockSize(traceSize, bufferSize);
    if (blockSize + zelk::kLiveBlockOffset > static_cast<int64_t>(kLiveLimit)) return;
    std::string file(static_cast<size_t>(zelk::kLiveBlockOffset + blockSize), '\0');
    writeLiveHeader(file, headerField(trace, offsetof(STraceHeader, processId)), static_cast<int32_t>(blockSize));
    memcpy(&file[zelk::kLiveBlockOffset], trace.data(), std::min<size_t>(trace.size(), static_cast<size_t>(blockSize)));
    for (int i = 0; i < count; ++i) {
        if (parts[i].size() < 2) continue;
        const int slot = static_cast<unsigned char>(parts[i][0]) % zelk::kThreadSlots;
        const size_t at = static_cast<size_t>(zelk::kLiveBlockOffset + traceSize + zelk::kStreamTableSize +
                                              int64_t{bufferSize} * slot);
        memcpy(&file[at], parts[i].data() + 2, std::min<size_t>(parts[i].size() - 2, static_cast<size_t>(bufferSize)));
    }
    zelk::LiveImage image;
    if (!image.readBytes(reinterpret_cast<const unsigned char*>(file.data()), file.size())) return;
    zelk::LiveTraceFiles files(image, "/nonexistent-zelk-fuzz/kx1.trc");
    readAll(files);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || zelkfuzz::discardStream() == nullptr) return 0;
    const uint8_t flags = data[0];
    const int count = flags & 3;
    const size_t headerBytes = 3 + 2 * static_cast<size_t>(count);
    if (size < headerBytes) return 0;
    size_t at = headerBytes;
    const auto take = [&](size_t wanted) {
        const size_t got = std::min(wanted, size - at);
        std::string part(reinterpret_cast<const char*>(data + at), got);
        at += got;
        return part;
    };
    zelk::MemoryTraceFiles files;
    files.trace = take(zelkfuzz::le16(data + 1));
    std::string parts[3];
    for (int i = 0; i < count; ++i) parts[i] = take(zelkfuzz::le16(data + 3 + 2 * i));
    if (files.trace.size() >= sizeof(STraceHeader)) {
        const int32_t mark = zelk::kStreamsMark;
        memcpy(&files.trace[offsetof(STraceHeader, bufferIndex)], &mark, sizeof mark);
    }
    const int32_t traceSize = headerField(files.trace, offsetof(STraceHeader, traceSize));
    const int32_t bufferSize = headerField(files.trace, offsetof(STraceHeader, bufferSize));
    if ((flags & 4) != 0) zelkfuzz::padTo(files.trace, traceSize > 0 ? traceSize + zelk::kStreamTableSize : 0);
    for (int i = 0; i < count; ++i) {
        if (parts[i].size() < 2) continue;
        const int32_t slot = static_cast<unsigned char>(parts[i][0]) % zelk::kThreadSlots;
        const int32_t number = static_cast<unsigned char>(parts[i][1]);
        std::string body = parts[i].substr(2);
        if ((flags & 8) != 0) zelkfuzz::padTo(body, bufferSize);
        files.streamBuffers[{slot, number}] = body;
    }
    readAll(files);

    // The timeline's events, as export and summary make them.
    zelk::tools::Reporter reporter("fuzz", nullptr);
    zelk::tools::TraceEventSource source;
    if (source.open(files, "kx1.trc", reporter)) {
        size_t total = 0;
        source.walk([&](const zelk::tools::TraceEvent& e) { total += static_cast<size_t>(e.fineNs) + e.text.size(); });
        (void)total;
    }
    if ((flags & 16) != 0) readAsLive(files.trace, parts, count);
    return 0;
}
