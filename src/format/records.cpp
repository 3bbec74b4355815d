// The names of components and record types, as the dump prints them.
#include "format/records.h"

namespace zelk {

const char* const kComponentNames[kComponentNameCount] = {
    "ServerExplorer", "SolutionExplorer", "Editor", "EditorParser", "DataModel",
    "DataAccess",     "QueryBuilder",     "Wizards", "Misc",        "Debugger",
    "",  // number 10: an empty entry, printed as a missing name
};

const char* const kRecordTypeNames[kRecordTypeCount] = {
    "Enter", "Exit", "Error", "ErrorW", "Assert", "AssertW", "SQL", "XML", "Text",
    "TextW", "Data", "DataW", "Text", "TextW", "DebugData", "DebugDataW", "XMLW",
};

const char* componentName(int32_t component) {
    if (component < 0 || component >= kComponentNameCount) return nullptr;
    const char* name = kComponentNames[component];
    return name[0] != '\0' ? name : nullptr;
}

const char* recordTypeName(int32_t type) {
    if (type < 0 || type >= kRecordTypeCount) return nullptr;
    return kRecordTypeNames[type];
}

}  // namespace zelk
