// Sixteen bytes at a time for the scans that every byte of large output
// goes through (ASCII runs, JSON-plain runs, character counts). GCC's vector
// extension compiles to SSE2 on x86-64 and NEON on arm64, with no intrinsics
// and no run-time dispatch; the loads are unaligned memcpy's.
#ifndef QUILLON_CORE_BASE_BYTE_BLOCKS_H_
#define QUILLON_CORE_BASE_BYTE_BLOCKS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillon::blocks {

constexpr size_t kSize = 16;

// Lanes compare as signed bytes: every byte from 0x80 up is negative.
using Block = signed char __attribute__((vector_size(kSize)));

inline Block Load(const char* p) {
  Block b;
  std::memcpy(&b, p, kSize);
  return b;
}

// The first lane a comparison set (its lanes are all ones or zero), or
// kSize when it set none. Lane 0 is the low byte of the first half.
static_assert(std::endian::native == std::endian::little);
inline size_t FirstSet(Block mask) {
  uint64_t halves[2];
  std::memcpy(halves, &mask, kSize);
  if (halves[0] != 0) return static_cast<size_t>(std::countr_zero(halves[0])) / 8;
  if (halves[1] != 0) return 8 + static_cast<size_t>(std::countr_zero(halves[1])) / 8;
  return kSize;
}

// How many bytes at the start of p[0, n) `pick` leaves unset, a block at a
// time; stops at the last whole block, so the caller looks at the rest.
template <typename Pick>
size_t CleanPrefix(const char* p, size_t n, Pick pick) {
  size_t i = 0;
  for (; i + kSize <= n; i += kSize) {
    const size_t at = FirstSet(pick(Load(p + i)));
    if (at < kSize) return i + at;
  }
  return i;
}

// How many bytes of p[0, n) `pick` sets, for n a multiple of kSize. Lanes
// count up to 255 blocks at a time in a byte each, then are summed.
template <typename Pick>
size_t CountBlocks(const char* p, size_t n, Pick pick) {
  using Counters = unsigned char __attribute__((vector_size(kSize)));
  size_t total = 0;
  size_t i = 0;
  while (i < n) {
    Counters counters = {};
    const size_t end = i + std::min(n - i, kSize * 255);
    for (; i < end; i += kSize) counters -= reinterpret_cast<Counters>(pick(Load(p + i)));
    for (size_t lane = 0; lane < kSize; ++lane) total += counters[lane];
  }
  return total;
}

// Bytes from 0x80 up.
inline Block High(Block b) { return b < 0; }

// Bytes a JSON string cannot hold as they stand: controls, '"', '\\', and
// (to be checked as UTF-8) every byte from 0x80 up.
inline Block JsonSpecial(Block b) { return (b < 0x20) | (b == '"') | (b == '\\'); }

// UTF-8 continuation bytes (0x80..0xBF).
inline Block Continuation(Block b) { return b < -0x40; }

}  // namespace quillon::blocks

#endif  // QUILLON_CORE_BASE_BYTE_BLOCKS_H_
