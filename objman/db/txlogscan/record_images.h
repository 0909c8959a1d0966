// The before, after and delta images of a record that changes a stored
// object (record_facts.h), as a session hands them out: an image the
// record carries whole points into the record; an image the record holds
// only as a before image and a delta (bi-delta records) is computed into
// a buffer of the caller's; a delta image is rewritten into the form
// getDeltasFromImage reads (kji_session.h).
#pragma once

#include "containers.h"
#include "kji_session.h"
#include "record_facts.h"
#include "txlogscan_heap.h"

namespace kji {

constexpr int ErrNoSuchData = KJISession::NoSuchData; // 3107
constexpr int ErrNoMemory = KJISession::NoMemory;     // 3018

// Each gives 0 with the image, 3107 when the record has none, 3098 for
// a delta that contradicts the record, 3018 without memory for a computed
// image. work receives a computed image.
int beforeImageOf(const ObjectChange& change, SessionBytes& work, KJIImage& image);
int afterImageOf(const ObjectChange& change, SessionBytes& work, KJIImage& image);
int deltaImageOf(const ObjectChange& change, SessionBytes& work, KJIImage& image);

// A full delta (7, 8, 11, 12) applied to a copy of image (length bytes) in
// work: redo for 7 and 11, undo for their compensations. The checksum
// trailer is stamped afresh. 0, 3098, 3018.
int applyFullDelta(const ObjectChange& change, const uint8_t* image, uint32_t length,
                   SessionBytes& work);

// The ranges of a delta image (kji_session.h), sorted by position.
int deltaRangesOf(const uint8_t* bytes, uint32_t length, Vector<KJIDeltaRange>& ranges);

} // namespace kji
