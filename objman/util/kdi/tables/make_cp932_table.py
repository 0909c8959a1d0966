#!/usr/bin/env python3
"""Writes cp932_table.inc: the decoding table of code page 932 as the C
library's iconv ("CP932" to "UTF-16LE") decodes it.

Run once with the system's glibc; the output is kept in the tree so that the
library never needs iconv at run time:
    python3 make_cp932_table.py > cp932_table.inc
"""
import ctypes
import ctypes.util
import sys

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p,
                       ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                       ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]

handle = libc.iconv_open(b"UTF-16LE", b"CP932")
if handle in (None, ctypes.c_void_p(-1).value):
    sys.exit("iconv has no CP932")

INVALID = 0xFFFF


def decode(data):
    """The UTF-16 units of data, or None when iconv refuses it or does not
    consume all of it."""
    libc.iconv(handle, None, None, None, None)  # reset the state
    src = ctypes.create_string_buffer(data, len(data))
    src_ptr = ctypes.c_char_p(ctypes.addressof(src))
    src_left = ctypes.c_size_t(len(data))
    out = ctypes.create_string_buffer(16)
    out_ptr = ctypes.c_char_p(ctypes.addressof(out))
    out_left = ctypes.c_size_t(16)
    result = libc.iconv(handle, ctypes.byref(src_ptr), ctypes.byref(src_left),
                        ctypes.byref(out_ptr), ctypes.byref(out_left))
    if result == ctypes.c_size_t(-1).value or src_left.value != 0:
        return None
    raw = out.raw[:16 - out_left.value]
    return [int.from_bytes(raw[i:i + 2], "little") for i in range(0, len(raw), 2)]


single = []
leads = []
for b in range(256):
    units = decode(bytes([b]))
    if units is not None and len(units) == 1:
        single.append(units[0])
        continue
    single.append(INVALID)
    if any(decode(bytes([b, t])) for t in range(256)):
        leads.append(b)

LEAD_RANGES = [(0x81, 0x9F), (0xE0, 0xFC)]
expected = [b for lo, hi in LEAD_RANGES for b in range(lo, hi + 1)]
if not set(leads) <= set(expected):
    sys.exit("unexpected lead bytes: %s" % [hex(b) for b in leads])
leads = expected  # a lead byte without any valid pair still starts a pair

TRAIL_FIRST, TRAIL_LAST = 0x40, 0xFC
double = []
for lead in leads:
    for t in range(256):
        units = decode(bytes([lead, t]))
        ok = units is not None and len(units) == 1
        if not TRAIL_FIRST <= t <= TRAIL_LAST:
            if ok:
                sys.exit("trail byte outside 0x40-0xFC: %02X %02X" % (lead, t))
            continue
        double.append(units[0] if ok else INVALID)


def rows(values):
    for i in range(0, len(values), 12):
        yield "    " + " ".join("0x%04X," % v for v in values[i:i + 12])


print("// Code page 932 as glibc's iconv decodes it (\"CP932\" to \"UTF-16LE\"), made by")
print("// make_cp932_table.py beside this file. 0xFFFF marks a code iconv refuses.")
print("// Lead bytes 0x81-0x9F and 0xE0-0xFC; trail bytes 0x40-0xFC.")
print("static const uint16_t cp932Single[256] = {")
print("\n".join(rows(single)))
print("};")
print("static const uint16_t cp932Double[%d * %d] = {" % (len(leads), TRAIL_LAST - TRAIL_FIRST + 1))
print("\n".join(rows(double)))
print("};")
libc.iconv_close(handle)
