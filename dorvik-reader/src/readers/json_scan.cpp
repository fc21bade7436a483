#include "json_scan.hpp"

#include <bitset>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dorvik_reader::readers::json {
namespace {

bool is_separator(uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first byte at or after `i` that matters inside a string (a quote or a
// backslash) or, outside strings, inside an object (a quote or a bracket);
// `size` when there is none.
template <bool kInString>
int64_t next_special(const uint8_t* data, int64_t i, int64_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i open_object = _mm_set1_epi8('{');
  const __m128i close_object = _mm_set1_epi8('}');
  const __m128i open_array = _mm_set1_epi8('[');
  const __m128i close_array = _mm_set1_epi8(']');
  for (; i + 16 <= size; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i hits = _mm_cmpeq_epi8(chunk, quote);
    if constexpr (kInString) {
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, backslash));
    } else {
      hits = _mm_or_si128(hits, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, open_object),
                                                          _mm_cmpeq_epi8(chunk, close_object)),
                                             _mm_or_si128(_mm_cmpeq_epi8(chunk, open_array),
                                                          _mm_cmpeq_epi8(chunk, close_array))));
    }
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; i < size; ++i) {
    const uint8_t c = data[i];
    if (c == '"') return i;
    if constexpr (kInString) {
      if (c == '\\') return i;
    } else {
      if (c == '{' || c == '}' || c == '[' || c == ']') return i;
    }
  }
  return size;
}

}  // namespace

BlockScan scan_block(const uint8_t* data, int64_t size, int64_t from) {
  BlockScan out;
  // Bit d of `arrays` is set when level d + 1 is an array.
  std::bitset<kMaxDepth> arrays;
  int64_t i = from;
  for (;;) {
    while (i < size && is_separator(data[i])) ++i;
    if (i == size) return out;
    const int64_t start = i;
    if (data[i] == 'n') {
      if (size - i >= 4 && std::memcmp(data + i, "null", 4) == 0 &&
          (size - i == 4 || is_separator(data[i + 4]) || data[i + 4] == '{')) {
        out.nulls.push_back(i);
        ++out.records;
        i += 4;
        continue;
      }
      out.bad = BadRecord{BadRecord::Problem::NotObject, start};
      return out;
    }
    if (data[i] != '{') {
      out.bad = BadRecord{BadRecord::Problem::NotObject, start};
      return out;
    }
    int depth = 0;
    for (;;) {
      i = next_special<false>(data, i, size);
      if (i == size) return out;  // the record is cut short
      const uint8_t c = data[i++];
      if (c == '"') {
        for (;;) {
          i = next_special<true>(data, i, size);
          if (i >= size) return out;
          if (data[i] == '"') break;
          i += 2;  // a backslash and the byte it escapes
        }
        ++i;
      } else if (c == '{' || c == '[') {
        if (depth == kMaxDepth) {
          out.bad = BadRecord{BadRecord::Problem::TooDeep, start};
          return out;
        }
        arrays[depth++] = c == '[';
      } else {
        if (arrays[depth - 1] != (c == ']')) return out;  // mismatched brackets
        if (--depth == 0) break;
      }
    }
    ++out.records;
  }
}

}  // namespace dorvik_reader::readers::json
