// The value cells the proxy members build, and the conversions of the
// answers the object manager puts into them.
#pragma once

#include <cstring>

#include "dsk_param.h"
#include "kom_errors.h"

namespace proxy_cells {

// A cell with its header and short body zeroed: every form the proxies
// build lies in the short body.
inline DskParam valueCell(PFormat format, PUsage usage) {
    DskParam cell;
    std::memset(&cell, 0, sizeof cell.header + SHORTDSKPARAM_BODY_SIZE);
    cell.header.format = format;
    cell.header.usage = usage;
    return cell;
}

inline DskParam resultCell(PFormat format) {
    return valueCell(format, USAGE_OUTPUT);
}
inline DskParam inputCell(PFormat format) {
    return valueCell(format, USAGE_INPUT);
}

// A fixed-size answer of the given format; a null value reads as zero, an
// answer of another kind gives 1000.
template <class T> int fixedOf(const DskParam& cell, PFormat format, T& value) {
    if (cell.header.format == DSKNULL) {
        value = T{};
        return 0;
    }
    if (cell.header.format != format) return KOM_ERR_WRONG_FORMAT;
    std::memcpy(&value, cell.body.bytes, sizeof value);
    return 0;
}

// A cell holding a fixed-size value.
template <class T> DskParam fixedCell(PFormat format, const T& value) {
    DskParam cell = inputCell(format);
    std::memcpy(cell.body.bytes, &value, sizeof value);
    return cell;
}

} // namespace proxy_cells
