// Inner loops of the escaped text codec, written once over a vector
// policy and compiled once per instruction set (escape_kernels_*.cpp).
// Only raw pointers and intrinsics appear here, so nothing compiled for a
// wider instruction set can leak into shared inline code.
#pragma once

#include <cstddef>
#include <cstdint>

struct EscapeKernels {
    // First byte of [p, end) that needs an escape (backslash, NUL, line
    // feed, DEL, separator); end when none.
    const char* (*findEscapable)(const char* p, const char* end, char separator);
    // Escapes [p, end) into w while at least 2 * width + 2 bytes of room
    // remain before limit; returns how far it read and advances w. The
    // caller grows its buffer and calls again until everything is read.
    const char* (*encode)(const char* p, const char* end, char separator, char*& w, char* limit);
    // Unescapes the field at p into w up to the first unescaped separator
    // or end, and returns where it stopped (null for an unfinished escape at
    // the very end). w needs room for end - p bytes plus one vector width of
    // slack; `written` gets the unescaped length.
    const char* (*decodeField)(const char* p, const char* end, char separator, char* w, size_t& written);
    size_t width;
};

// The best kernels this processor runs.
const EscapeKernels& escapeKernels();
// The baseline kernels, and the AVX2 ones (null when not built).
const EscapeKernels& escapeKernelsBaseline();
const EscapeKernels* escapeKernelsAvx2();
