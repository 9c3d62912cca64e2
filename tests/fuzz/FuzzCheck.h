#pragma once
// A property a fuzz target checks beyond "no crash": when it does not hold, the input is
// reported as a finding (libFuzzer treats the abort as a crash and saves the input).

#include <cstdio>
#include <cstdlib>

#define QUARVEL_FUZZ_CHECK(condition)                                                     \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
