// The death of a traced process in the readers' words: its live file's
// death note with the stack named offline from the modules' files.
#pragma once

#include <string>
#include <vector>

#include "format/death_note.h"

namespace zelk::tools {

// One frame of the note's stack (an address deathStackAddresses gives):
// "name (file:line)" or "name" from the module's symbol table and line
// table where this build reads them, else "module+0xoffset"; a module
// whose file on disk has another build id than the note's is named by
// offset with " (file changed since)".
std::string nameDeathFrame(const DeathNote& note, uint64_t address);

// Whether this build names frames from the modules' files (symbols), and
// places them in their source (DWARF lines) too.
bool deathFramesNamedFromFiles();
bool deathFramesPlacedInSource();

// The note's whole text (usable note) with every frame named, or the text
// for a live file without one (noDeathText).
std::string deathReportText(const DeathNote& note);

}  // namespace zelk::tools
