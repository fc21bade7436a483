#include "json_scan.hpp"

#include <bitset>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dorvik_reader::readers::json {
namespace {

bool is_separator(uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Where the quotes, backslashes and brackets are among the 64 bytes from
// `data + i` (bit k for byte i + k; bytes past `size` count as none).
struct Specials {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t bracket = 0;
};

Specials specials_at(const uint8_t* data, int64_t i, int64_t size) {
  const uint8_t* p = data + i;
  uint8_t tail[64];
  if (size - i < 64) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, p, static_cast<size_t>(size - i));
    p = tail;
  }
  Specials s;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i open_object = _mm_set1_epi8('{');
  const __m128i close_object = _mm_set1_epi8('}');
  const __m128i open_array = _mm_set1_epi8('[');
  const __m128i close_array = _mm_set1_epi8(']');
  for (int k = 0; k < 4; ++k) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto bits = [&](__m128i hits) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hits))) << (16 * k);
    };
    s.quote |= bits(_mm_cmpeq_epi8(chunk, quote));
    s.backslash |= bits(_mm_cmpeq_epi8(chunk, backslash));
    s.bracket |= bits(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, open_object), _mm_cmpeq_epi8(chunk, close_object)),
        _mm_or_si128(_mm_cmpeq_epi8(chunk, open_array), _mm_cmpeq_epi8(chunk, close_array))));
  }
#else
  for (int k = 0; k < 64; ++k) {
    const uint8_t c = p[k];
    const uint64_t bit = uint64_t{1} << k;
    if (c == '"') s.quote |= bit;
    if (c == '\\') s.backslash |= bit;
    if (c == '{' || c == '}' || c == '[' || c == ']') s.bracket |= bit;
  }
#endif
  return s;
}

// The bytes escaped by a backslash, given where the backslashes are: the
// byte after each run of backslashes of odd length. `carry` tells whether
// the first byte is escaped by the previous 64, and is set for the next.
uint64_t escaped_bytes(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  backslash &= ~carry;
  const uint64_t follows = (backslash << 1) | carry;
  const uint64_t odd_starts = backslash & ~kEven & ~follows;
  uint64_t even_ends = 0;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_ends) ? 1 : 0;
  return (kEven ^ (even_ends << 1)) & follows;
}

// Bit k set when an odd number of bits up to and including k are set.
uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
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
    // The object, 64 bytes at a time: brackets outside strings change the
    // depth; the object ends where it returns to 0.
    int depth = 0;
    uint64_t escape_carry = 0;
    uint64_t in_string = 0;  // all ones when the previous 64 bytes ended in a string
    int64_t end = -1;
    for (int64_t base = i; end < 0; base += 64) {
      if (base >= size) return out;  // the record is cut short
      const Specials s = specials_at(data, base, size);
      const uint64_t quotes = s.quote & ~escaped_bytes(s.backslash, escape_carry);
      const uint64_t inside = prefix_xor(quotes) ^ in_string;
      in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
      for (uint64_t brackets = s.bracket & ~inside; brackets != 0; brackets &= brackets - 1) {
        const int64_t at = base + __builtin_ctzll(brackets);
        const uint8_t c = data[at];
        if (c == '{' || c == '[') {
          if (depth == kMaxDepth) {
            out.bad = BadRecord{BadRecord::Problem::TooDeep, start};
            return out;
          }
          arrays[depth++] = c == '[';
        } else {
          if (arrays[depth - 1] != (c == ']')) return out;  // mismatched brackets
          if (--depth == 0) {
            end = at + 1;
            break;
          }
        }
      }
    }
    i = end;
    ++out.records;
  }
}

}  // namespace dorvik_reader::readers::json
