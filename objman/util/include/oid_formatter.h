// The text of an object identifier, as every log line, message and dump of
// the system prints it: "[2112.7:1]" for class 2112, instance 7, edition 1;
// "[2304.12.2112.1.3:5]" for a sub-object (class, instance, parent class,
// sub-level, sub-object number, edition); " (t)", " (g)" or " (s)" before
// the closing bracket mark a transient, "goid" or shared transient class
// identifier.
//
// Construct one on the stack, change the public switches if the default
// form is not wanted, format, use the text, discard. The text lives in the
// formatter: it stays valid until the next formatOid on the same formatter
// or its destruction, so a line that prints two identifiers uses two
// formatters. A formatter is a plain value; copies copy everything.
#pragma once

#include <cstdint>

#include "dsk_types.h"
#include "kos_export.h"

class KOS_EXPORT OidFormatter {
public:
    // The longest text (fixed width, full form, ten-digit edition, long
    // lifetime word, brackets) is 62 characters.
    static constexpr unsigned BufferSize = 63;

    OidFormatter();
    ~OidFormatter();
    OidFormatter(const OidFormatter&) = default;
    OidFormatter& operator=(const OidFormatter&) = default;

    // Write the identifier's text into the buffer, set the length and
    // return the buffer. A ShortDskObjectId counts as an identifier whose
    // other fields are 0, an OidKey as one with edition 0. The pointer forms
    // need a non-null pointer.
    const char* formatOid(const DskObjectId& oid);
    const char* formatOid(const DskObjectId* oid);
    const char* formatOid(const ShortDskObjectId& oid);
    const char* formatOid(const ShortDskObjectId* oid);
    const char* formatOid(const OidKey& oid);
    const char* formatOid(const OidKey* oid);

    const char* getBuffer() const { return buffer; }
    uint32_t getLength() const { return length; }

private:
    uint32_t length;
    char buffer[BufferSize];

public:
    // Class numbers instead of raw class identifiers, with the lifetime
    // suffix (" (t)", " (g)", " (s)").
    bool decodeClassIds;
    // The lifetime suffix as " (transient)", " (goid)", " (shared transient)".
    bool verboseLifetimes;
    // Enclose the text in "[" and "]".
    bool brackets;
    // ":<edition>" when the edition is not 0.
    bool showEdition;
    // Always class.instance.parent.level.subId, even without a parent.
    bool alwaysFullForm;
    // Zero-padded fields of fixed width.
    bool fixedWidth;
};
