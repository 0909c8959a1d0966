// The proxy factory (library komprx): turns an object identifier into a new
// proxy of the class that serves the identifier's class number, a DskClass
// for a class object, a DskSet for a set, a plain DskObject for an object of
// an ordinary class.
//
// komprx links komobj (the proxy classes and their heap); komobj calls these
// functions too but does not link komprx: its references are bound when the
// program loads, with komprx a library the object manager needs.
//
// Every proxy returned is new, on the proxy heap, with reference count 0 and
// a copy of the whole identifier; the caller owns it (delete it, or hand it
// to a proxy collection). Null when the proxy heap has no memory. Safe from
// any thread: the table is filled once, before the first look-up reads it.
#pragma once

#include <cstdint>

#include "dsk_object.h"
#include "kos_export.h"

// The proxy of the class that serves the identifier's class number: the
// lifetime bits are ignored, numbers 1280 to 2047 are folded down by 1279,
// a number without a proxy class of its own (or above 768) gets a plain
// DskObject. The null identifier gives a plain DskObject holding it.
KOS_EXPORT DskObject* createInst(const DskObjectId& oid);
// The short identifier widened: class identifier and instance number, the
// rest (edition included) zero.
KOS_EXPORT DskObject* createInst(const ShortDskObjectId& oid);
// A null proxy of the class number: the number in persistent form, instance
// number 0, the rest zero.
KOS_EXPORT DskObject* createInst(uint16_t classNumber);
// Always a plain DskObject for the identifier.
KOS_EXPORT DskObject* newProxy(const DskObjectId& oid);

// The highest normalised class number the table serves.
constexpr uint16_t ProxyFactoryLastClass = 768;
