// Visibility of what a library exports. Libraries build with hidden
// visibility; a class or function other libraries use carries KOS_EXPORT.
#pragma once

#define KOS_EXPORT __attribute__((visibility("default")))
#define KOS_HIDDEN __attribute__((visibility("hidden")))

// A flat entry point bound or called by its unmangled name.
#define KOS_EXTERN_C extern "C" KOS_EXPORT

// The module name a library's assertions and logs carry; each target
// defines KELP_MODULE as its own name.
#ifndef KELP_MODULE
#define KELP_MODULE "kelp"
#endif
