#include "death_report.h"

#if defined(ZELK_TOOLS_NAME_FRAMES)
#include "functions/functions.h"
#endif

namespace zelk::tools {

std::string nameDeathFrame(const DeathNote& note, uint64_t address) {
    const std::string byOffset = moduleOffsetName(note, address);
#if defined(ZELK_TOOLS_NAME_FRAMES)
    const DeathModuleEntry* module = deathModuleOf(note, address);
    // Only this system's files are read; a Windows note names by offset.
    if (module == nullptr || note.system != kDeathPosix || module->path.empty() || module->path[0] != '/')
        return byOffset;
    const functions::FileAddressName found = functions::describeFileAddress(module->path, module->start, address);
    if (!module->buildId.empty() && found.fileBuildId.compare(0, module->buildId.size(), module->buildId) != 0) {
        // A file without readable symbols has no build id to tell either.
        return found.fileBuildId.empty() ? byOffset : byOffset + " (file changed since)";
    }
    if (!found.named) return byOffset;
    if (found.name.line > 0) return found.name.name + " (" + found.name.file + ":" + std::to_string(found.name.line) + ")";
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
    for (uint64_t address : deathStackAddresses(note)) names.push_back(nameDeathFrame(note, address));
    return deathText(note, names);
}

}  // namespace zelk::tools
