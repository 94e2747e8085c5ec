#pragma once
// Test-only: the bounds of voice note downloads.

#include "tavro/voice/notes.hpp"

namespace tavro::voice {

struct NotesTestAccess {
    // The bounds of every later download.
    static void set_note_fetch_limits(NoteFetchLimits limits) { note_fetch_limits.replace(limits); }
};

}  // namespace tavro::voice
