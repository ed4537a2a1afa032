// The layout that the two cores (shape_cache.h, shape_memo.h) are built in.
// The build says once which one every file gets, in ATTRS_FREE_THREADED
// (CMakeLists.txt reads it off the interpreter): the cores include no Python
// header to ask.  A file that does include them first checks here that the
// interpreter agrees, and each layout's names live in an inline namespace of
// their own, so that code built for one layout never links against the other.
#pragma once

#ifndef ATTRS_FREE_THREADED
#error "the build names the cache's layout: ATTRS_FREE_THREADED must be 0 or 1"
#endif
#if defined(PY_VERSION_HEX) && defined(Py_GIL_DISABLED) != ATTRS_FREE_THREADED
#error "ATTRS_FREE_THREADED disagrees with the interpreter's headers (Py_GIL_DISABLED)"
#endif

#if ATTRS_FREE_THREADED
#define ATTRS_LAYOUT free_threaded
#else
#define ATTRS_LAYOUT standard
#endif
