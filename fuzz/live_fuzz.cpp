// Fuzzes the live-file readers: the check of the live header and the control
// region, the completion of a change cut short, the walk that keeps whole
// records, and the dump of the finished image; and the watch's reader, which
// follows the same bytes in a mapping of the file, and finishes them as
// after the death of their writer.
//
// The same bytes are read from the file, as recover and the tools read it,
// and must give the same image.
//
// The death note is read where the header places it, from the bytes and
// from the file alike, and named; the input read as a note region by itself
// reaches the note's own checks without a file of its size.
//
// Input: the live file without its padding: the 64-byte live header, then
// the block, which the target places at byte 4096 as the file has it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format/death_note.h"
#include "format/format.h"
#include "format/live_image.h"
#include "format/walk.h"
#include "live_watch.h"
#include "trace_input.h"

namespace {

zelkfuzz::Workspace& workspace() {
    static zelkfuzz::Workspace w("zelk-live-fuzz-");
    return w;
}

// The watch's reader on the file as it lies on disk: every look it takes
// must stay inside the mapping and the copies it makes.
void watchFile(const std::vector<unsigned char>& file) {
    zelkfuzz::Workspace& w = workspace();
    const std::string live = w.file("kx1.live");
    const std::string bytes(file.begin(), file.end());
    if (!zelkfuzz::writeFile(live, bytes)) return;
    FILE* sink = zelkfuzz::discardStream();
    if (sink == nullptr) return;
    zelk::tools::WatchFilter filter;
    filter.byComponent = (file.size() & 1) != 0;  // the routine look-up too, now and then
    zelk::tools::LiveWatcher watcher(live, sink, filter, true, nullptr);
    if (watcher.open()) {
        bool ended = false;
        for (int look = 0; look < 3 && !ended; ++look) ended = watcher.step() == zelk::tools::WatchState::Ended;
        // Then as after the writer's death: the file read whole and finished.
        if (!ended && watcher.problem() == zelk::tools::LiveFileProblem::None) watcher.finishAfterDeath();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = sizeof(zelk::SLiveHeader);
    std::vector<unsigned char> file(data, data + (size < kHeader ? size : kHeader));
    if (size > kHeader) {
        file.resize(zelk::kLiveBlockOffset, 0);
        file.insert(file.end(), data + kHeader, data + size);
    }
    watchFile(file);
    const zelk::DeathNote alone = zelk::parseDeathNoteRegion(data, size);
    const zelk::DeathNote note = zelk::readDeathNoteBytes(file.data(), file.size());
    const zelk::DeathNote noted = zelk::readDeathNoteFile(workspace().file("kx1.live").c_str());
    if (noted.status != note.status || noted.frames != note.frames || noted.modules.size() != note.modules.size())
        __builtin_trap();
    for (const zelk::DeathNote* n : {&alone, &note}) {
        if (!n->usable()) continue;
        std::vector<std::string> names;
        for (uint64_t address : zelk::deathStackAddresses(*n)) names.push_back(zelk::moduleOffsetName(*n, address));
        if (zelk::deathText(*n, names).empty()) __builtin_trap();
    }
    zelk::LiveImage image;
    const bool usable = image.readBytes(file.data(), file.size());
    // The file read piece by piece gives what the bytes in memory give.
    zelk::LiveImage fromFile;
    fromFile.read(workspace().file("kx1.live").c_str());
    if (fromFile.status() != zelk::LiveImageStatus::CannotOpen &&
        (fromFile.status() != image.status() || (usable && fromFile.bufferRecords() != image.bufferRecords())))
        __builtin_trap();
    if (!usable) return 0;

    zelkfuzz::Workspace& w = workspace();
    const std::string trace = w.file("kx1.trc");  // no buffer files: the image's buffer stands in
    zelk::LiveTraceFiles files(image, trace.c_str());
    zelk::LoadedTrace loaded;
    if (!loaded.load(files)) return 0;
    FILE* sink = zelkfuzz::discardStream();
    if (sink == nullptr) return 0;
    zelk::writeLoadedDump(loaded, files, sink, nullptr);
    return 0;
}
