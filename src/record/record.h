// Internal interface of record production. The record type numbers, the
// name tables and the payload offsets are the file format's: see
// format/records.h.
#pragma once

#include <cstdint>

#include "format/records.h"
