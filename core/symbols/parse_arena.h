// Per-thread arenas for the tree-sitter runtime's allocations. What can go
// wrong: the runtime's allocator hook is process-wide, so a careless arena
// would hand one thread's memory to another, let a tree outlive the memory
// it lives in, or grow or free a block the arena never made (a parser made
// before the scope, another tree-sitter user in the process). Guarantees:
// while no scope is open on a thread, every runtime allocation on it is
// plain malloc, exactly as without the hook; while one is open, new blocks
// come from that thread's arena, and a block the arena does not own is
// grown and freed by malloc as before; closing the outermost scope drops
// every arena block at once and hands all but a small reserve back to the
// system. So nothing made inside a scope may be used after it closes: the
// only users are parses whose trees are read and dropped inside the scope,
// on the thread that opened it.
#ifndef QUILLON_CORE_SYMBOLS_PARSE_ARENA_H_
#define QUILLON_CORE_SYMBOLS_PARSE_ARENA_H_

#include <cstddef>

namespace quillon::symbols {

// Installs the arena-aware allocator into the tree-sitter runtime. Safe to
// call any number of times from any thread; the first call installs it.
void InstallArenaAllocator();

// Opens this thread's arena for the runtime's allocations until the scope
// closes. Scopes nest: an inner scope shares the outer one's arena, and
// only the outermost close drops it. Not movable: it belongs to the thread
// and the block that opened it.
class ArenaScope {
 public:
  ArenaScope();
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;
};

// Bytes of system memory this thread's arena holds (its reserve when no
// scope is open), for tests and benchmarks.
size_t ThreadArenaBytes();

// The most a thread's arena keeps between scopes, unless the thread sets
// its own: a thread that parses file after file keeps more, so it does not
// fault the same pages in again for every file.
inline constexpr size_t kArenaReserveBytes = 256 * 1024;
void SetThreadArenaReserve(size_t bytes);

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_PARSE_ARENA_H_
