#pragma once
// What every fuzz target shares: a property check that stops the run with the
// property's text, so that libFuzzer keeps the input that broke it (and the
// replay driver fails on it).

#include <cstdio>
#include <cstdlib>

namespace wirelet::fuzz {

[[noreturn]] inline void PropertyFailed(const char* property, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, property);
    std::abort();
}

} // namespace wirelet::fuzz

#define FUZZ_CHECK(property)                                                                       \
    ((property) ? (void)0 : ::wirelet::fuzz::PropertyFailed(#property, __FILE__, __LINE__))
