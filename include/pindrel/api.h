// Marks what the shared library exports; everything else stays hidden.
#pragma once

#if defined(PINDREL_STATIC_BUILD) || !defined(__GNUC__)
#define PINDREL_API
#else
#define PINDREL_API __attribute__((visibility("default")))
#endif
