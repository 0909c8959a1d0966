// The journal record formatter: one journal record as one line of text, for
// the journal dump and verifier, and for the record diagnostics of recovery
// and of the synchronised-database replay; and the check of a record's type
// and subtype (and of the images that carry a checksum).
//
// Text conventions: numbers are decimal, except right after a literal that
// ends in "0x", where the value is lower-case hexadecimal without leading
// zeros; 64-bit values are unsigned decimal; a KomLSN is "number,offset";
// byte strings are two lower-case hex digits per byte. Object identifiers:
// the short form "class.instance[.parent][.level.sub]" of an OidKey and the
// long form "class.instance[.parent.level.sub]:edition" of a DskObjectId
// (class numbers, not raw class identifiers).
//
// Record images: when an image stream is given, the formatter also writes
// hexadecimal renderings of record images and delta entries to it (the
// dump's "include record images" option); with none it writes only the line.
//
// The record must be whole (its length bytes readable). Every field the
// formatter reads is bounded by the record's length: a body too short for
// what its fields announce ends the text with " *** truncated record ***"
// and fails the check, never reading past the record.
//
// Stateless and re-entrant; the caller owns the streams.
#pragma once

#include <ostream>
#include <string>

#include "journal/journal_records.h"
#include "kos_export.h"

namespace zev {

// Writes the record's text: the header part (serial number, ")(", this LSN,
// ") ", the flag letters, ", tid=" id) then the type part.
KOS_EXPORT void formatAuditRecord(const AuditRecord* record, std::ostream& out,
                                  std::ostream* images = nullptr);

// Checks type, subtype and, for create, after and before records, the image
// checksum. On failure writes one message (for example "*** Invalid audit
// update subtype: 0xd") and returns false.
KOS_EXPORT bool validateAuditRecord(const AuditRecord* record, std::ostream& out);

// Writes text into the image stream in lines of at most 144 characters, each
// prefixed by two tab characters and ended by a new line.
KOS_EXPORT void writeImageLines(std::ostream& images, const std::string& text);

} // namespace zev
