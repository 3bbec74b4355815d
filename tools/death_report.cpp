/*
 * Turns a death note into readable text, naming each stack address on its own. An address first
 * gets a module-plus-offset name that needs no file access, and a build with
 * ZELK_TOOLS_NAME_FRAMES tries to better it from the module's file. Each failed step falls back to
 * the offset name, so a frame is never left out.
 */
#include "death_report.h"

#if defined(ZELK_TOOLS_NAME_FRAMES)
#include "functions/functions.h"
#endif

namespace zelk::tools {

std::string nameDeathFrame(const DeathNote& note, uint64_t address) {
    const std::string byOffset = moduleOffsetName(note, address);
#if defined(ZELK_TOOLS_NAME_FRAMES)
    const DeathModuleEntry* module = deathModuleOf(note, address);
#if defined(_WIN32)
    constexpr uint32_t kOwnSystem = kDeathWindows;
#else
    constexpr uint32_t kOwnSystem = kDeathPosix;
#endif
    // Only this system's files are read: another's note is named by offset.
    if (module == nullptr || note.system != kOwnSystem || module->path.empty()) return byOffset;
    const functions::FileAddressName found = functions::describeFileAddress(module->path, module->start, address);
    if (!found.fileRead) return byOffset;
    // The note's id is cut to 20 bytes.
    if (!module->buildId.empty() && found.fileBuildId.compare(0, module->buildId.size(), module->buildId) != 0)
        return byOffset + " (file changed since)";
    if (!found.named) return byOffset;
    if (found.name.line > 0)
        return found.name.name + " (" + found.name.file + ":" + std::to_string(found.name.line) + ")";
    return found.name.name;
#else
    return byOffset;
#endif
}

bool deathFramesNamedFromFiles() {
#if defined(ZELK_TOOLS_NAME_FRAMES)
    return true;
#else
    return false;
#endif
}

bool deathFramesPlacedInSource() {
#if defined(ZELK_TOOLS_NAME_FRAMES)
    return functions::readsSourceLines();
#else
    return false;
#endif
}

std::string deathReportText(const DeathNote& note) {
    if (!note.usable()) return noDeathText(note);
    std::vector<std::string> names;
    // Names are pushed in stack order, one per address, so deathText can pair them by position.
    for (uint64_t address : deathStackAddresses(note)) names.push_back(nameDeathFrame(note, address));
    return deathText(note, names);
}

}  // namespace zelk::tools
