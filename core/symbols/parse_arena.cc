// The arena behind the tree-sitter runtime's allocator hook (contract in
// parse_arena.h). Chunks come straight from mmap, so dropping an arena
// returns its memory to the system at once rather than leaving it in
// malloc's per-thread heaps. Small blocks freed during a parse are reused
// through size-class lists, so a parse peaks near what malloc would need.
#include "core/symbols/parse_arena.h"

#include <sys/mman.h>
#include <tree_sitter/api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

// Under AddressSanitizer, memory an arena holds but has not handed out is
// poisoned, so a node read after its scope closed is reported.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_ARENA_ASAN 1
#endif
#endif
#ifdef QUILLON_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quillon::symbols {
namespace {

// The runtime's blocks hold pointers and 32-bit counts at most, so 8-byte
// alignment serves them; a 16-byte grid would waste a tenth of a tree.
constexpr size_t kAlign = 8;
constexpr size_t kHeader = 8;  // the block's usable size, kept before it
constexpr size_t kFirstChunk = 256 * 1024;
constexpr size_t kLargestGrowth = 32 * 1024 * 1024;
constexpr size_t kSmallLimit = 1024;  // blocks up to this size are reused by class
constexpr size_t kClasses = kSmallLimit / kAlign;

[[noreturn]] void OutOfMemory(size_t size) {
  // What the runtime's own allocator does: it has no way to report a
  // failed allocation to its caller.
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", size);
  std::abort();
}

size_t RoundUp(size_t n, size_t to) {
  if (n > SIZE_MAX - to) OutOfMemory(n);
  return (n + to - 1) / to * to;
}

struct Chunk {
  char* base;
  size_t size;
};

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const Chunk& c : chunks_) Unmap(c);
  }

  bool Owns(const void* p) const {
    const char* c = static_cast<const char*>(p);
    if (active_ < chunks_.size() && c >= chunks_[active_].base &&
        c < chunks_[active_].base + chunks_[active_].size) {
      return true;
    }
    for (const Chunk& k : chunks_) {
      if (c >= k.base && c < k.base + k.size) return true;
    }
    return false;
  }

  void* Allocate(size_t n) {
    const size_t size = RoundUp(n == 0 ? 1 : n, kAlign);
    if (size <= kSmallLimit) {
      void*& head = free_[size / kAlign - 1];
      if (head != nullptr) {
        void* p = head;
        head = *static_cast<void**>(p);
        return p;
      }
    }
    if (size > SIZE_MAX - kHeader) OutOfMemory(n);
    const size_t total = size + kHeader;
    if (static_cast<size_t>(end_ - cur_) < total) NextChunk(total);
    ARENA_UNPOISON(cur_, total);
    char* block = cur_ + kHeader;
    cur_ += total;
    SizeOf(block) = size;
    return block;
  }

  void* Reallocate(void* p, size_t n) {
    const size_t old = SizeOf(p);
    if (n <= old) return p;
    const size_t size = RoundUp(n, kAlign);
    char* block = static_cast<char*>(p);
    // The newest block grows in place while its chunk has room.
    if (IsNewest(block, old) && static_cast<size_t>(end_ - cur_) >= size - old) {
      ARENA_UNPOISON(cur_, size - old);
      cur_ += size - old;
      SizeOf(block) = size;
      return block;
    }
    void* moved = Allocate(size);
    std::memcpy(moved, p, old);
    Free(p);
    return moved;
  }

  void Free(void* p) {
    const size_t size = SizeOf(p);
    char* block = static_cast<char*>(p);
    if (IsNewest(block, size)) {
      cur_ = block - kHeader;  // the newest block: its space is reused at once
    } else if (size <= kSmallLimit) {
      void*& head = free_[size / kAlign - 1];
      *static_cast<void**>(p) = head;
      head = p;
    }
    // A larger block in the middle waits for the scope to close.
  }

  // Forgets every block; keeps chunks up to `reserve` bytes for the next
  // scope and unmaps the rest.
  void Reset(size_t reserve) {
    std::memset(free_, 0, sizeof free_);
    size_t kept = 0, held = 0;
    for (const Chunk& c : chunks_) {
      if (held + c.size <= reserve) {
        held += c.size;
        ARENA_POISON(c.base, c.size);
        chunks_[kept++] = c;
      } else {
        Unmap(c);
      }
    }
    chunks_.resize(kept);
    held_ = held;
    active_ = 0;
    if (chunks_.empty()) {
      cur_ = end_ = nullptr;
    } else {
      cur_ = chunks_[0].base;
      end_ = cur_ + chunks_[0].size;
    }
  }

  size_t bytes() const { return held_; }
  int depth = 0;

 private:
  static void Unmap(const Chunk& c) {
    ARENA_UNPOISON(c.base, c.size);  // the range may be mapped again for others
    munmap(c.base, c.size);
  }

  // The last block carved from the active chunk (chunks may lie back to
  // back in memory, so the end alone does not tell).
  bool IsNewest(const char* block, size_t size) const {
    return block + size == cur_ && block - kHeader >= chunks_[active_].base;
  }

  static size_t& SizeOf(void* block) {
    return *reinterpret_cast<size_t*>(static_cast<char*>(block) - kHeader);
  }

  // Moves on to a chunk with room for `total` bytes: the next kept one when
  // it is large enough, else a new one at least as large as all held so
  // far (so the count of chunks grows with the log of the size).
  void NextChunk(size_t total) {
    if (active_ + 1 < chunks_.size() && chunks_[active_ + 1].size >= total) {
      ++active_;
    } else {
      size_t size =
          held_ < kFirstChunk ? kFirstChunk : (held_ < kLargestGrowth ? held_ : kLargestGrowth);
      if (size < total) size = total;
      size = RoundUp(size, 4096);
      void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (base == MAP_FAILED) OutOfMemory(size);
      ARENA_POISON(base, size);
      const size_t at = chunks_.empty() ? 0 : active_ + 1;
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(at),
                     Chunk{static_cast<char*>(base), size});
      active_ = at;
      held_ += size;
    }
    cur_ = chunks_[active_].base;
    end_ = cur_ + chunks_[active_].size;
  }

  std::vector<Chunk> chunks_;
  size_t active_ = 0;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t held_ = 0;
  void* free_[kClasses] = {};
};

// The arena of an open scope on this thread (plain data, so the hook reads
// it without constructing anything), and the thread's arena itself.
thread_local Arena* t_open = nullptr;
thread_local std::unique_ptr<Arena> t_arena;
thread_local size_t t_reserve = kArenaReserveBytes;

void* CheckedMalloc(size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr && n > 0) OutOfMemory(n);
  return p;
}

void* HookMalloc(size_t n) {
  if (Arena* a = t_open) return a->Allocate(n);
  return CheckedMalloc(n);
}

void* HookCalloc(size_t count, size_t size) {
  if (Arena* a = t_open) {
    if (size != 0 && count > SIZE_MAX / size) OutOfMemory(SIZE_MAX);
    void* p = a->Allocate(count * size);
    std::memset(p, 0, count * size);
    return p;
  }
  void* p = std::calloc(count, size);
  if (p == nullptr && count > 0 && size > 0) OutOfMemory(count * size);
  return p;
}

void* HookRealloc(void* p, size_t n) {
  Arena* a = t_open;
  if (a != nullptr && (p == nullptr || a->Owns(p)))
    return p == nullptr ? a->Allocate(n) : a->Reallocate(p, n);
  void* q = std::realloc(p, n);
  if (q == nullptr && n > 0) OutOfMemory(n);
  return q;
}

void HookFree(void* p) {
  if (p == nullptr) return;
  if (Arena* a = t_open; a != nullptr && a->Owns(p)) {
    a->Free(p);
    return;
  }
  std::free(p);
}

}  // namespace

void InstallArenaAllocator() {
  static std::once_flag once;
  std::call_once(once, [] { ts_set_allocator(HookMalloc, HookCalloc, HookRealloc, HookFree); });
}

ArenaScope::ArenaScope() {
  InstallArenaAllocator();
  if (t_open == nullptr) {
    if (!t_arena) t_arena = std::make_unique<Arena>();
    t_open = t_arena.get();
  }
  ++t_open->depth;
}

ArenaScope::~ArenaScope() {
  if (--t_open->depth > 0) return;
  t_open = nullptr;
  t_arena->Reset(t_reserve);
}

void SetThreadArenaReserve(size_t bytes) { t_reserve = bytes; }

size_t ThreadArenaBytes() { return t_arena ? t_arena->bytes() : 0; }

}  // namespace quillon::symbols
