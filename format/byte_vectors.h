// Pixel bytes eight or sixteen at a time for the reader's and the writer's SSE2 loops: loads and
// stores at any address, the pointer passed on as void, so that no cast claims an alignment the
// bytes do not have.
#pragma once
#include <emmintrin.h>
#include <stdint.h>

inline __m128i LoadBytes16(const uint8_t* bytes) {
    return _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(bytes)));
}

inline void StoreBytes16(uint8_t* bytes, __m128i value) {
    _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(bytes)), value);
}

// The low eight bytes of value.
inline void StoreBytes8(uint8_t* bytes, __m128i value) {
    _mm_storel_epi64(static_cast<__m128i*>(static_cast<void*>(bytes)), value);
}
