// Polyglot opening book: read into memory at start-up, held unchanged for the
// life of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "defs.h"

namespace Velmora {

// One book entry, 16 bytes, kept exactly as stored in the file: every field
// is big-endian and nothing is byte-swapped at load.
struct PolyBookEntry {
    Key key;          // Polyglot hash key of the position
    uint16_t move;    // move in the Polyglot move encoding
    uint16_t weight;  // move weight
    uint32_t learn;   // learning data
};

static_assert(sizeof(PolyBookEntry) == 16, "book entries mirror the 16-byte file records");

struct PolyBook {
    uint32_t num_poly_entries = 0;  // always equals entries.size()
    std::vector<PolyBookEntry> entries;
};

// Replaces the book's contents with the entries of `filename`. A file that
// cannot be opened prints "Error: Could not open polyglot book file (<name>)"
// and leaves the book empty; a trailing part shorter than an entry is ignored.
void initPolyBook(PolyBook& book, std::string filename);

}  // namespace Velmora
