// The project index's memory: each file's packed definitions, the table of
// names to (file, definition) pairs and the budget that bounds them. What
// can go wrong: a file rewritten over and over with new names (a code
// generator in a watch loop) growing the names without end while its
// records stay the same size; a store that passes the budget and leaves
// the index half changed; a refused store that loses the file's former
// entry or its place in the lists. Guarantees: after every store, whatever
// it did (grow, same size, shrink, a file new or replaced), Bytes() is at
// most the budget it was given, or the store changed nothing at all and
// says so; names no file defines any more stay known (with no pairs) until
// the budget needs their room, and go before anything is refused; Bytes()
// counts every entry's records, packed texts, key and path, the names'
// texts and bookkeeping and the name lists as allocated; the bytes a store
// or removal released are summed for the owner to hand back to the system;
// a store refused for the budget remembers the settled read it was, with
// what it was judged against (LeftOutFiles, bounded), until that path is
// stored or its entry removed, so a walk need not read it again to refuse
// it. A walk's stores (BeginWalk .. EndWalk) are judged against the files
// it met before, with the entries it has not met set aside: the same tree
// and budget give the same entries, names and pairs, and the same
// SettledHeld(), whatever the index held before; a walk's refused store
// takes the file's former entry with it; a walk never takes the index past
// its budget or what it took before a store.
// Not synchronised: the owner serialises calls, as for SymbolTable.
//
// KeyTraits gives the file key and how to compare it:
//   using Key; static size_t Hash(const Key&); static bool Equal(const Key&, const Key&);
// Extra is what the owner keeps with each record (a handed-out form of it).
#ifndef QUILLON_CORE_SYMBOLS_INDEX_STORE_H_
#define QUILLON_CORE_SYMBOLS_INDEX_STORE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/symbols/packed_defs.h"
#include "core/symbols/records.h"
#include "core/symbols/source_file.h"
#include "core/symbols/symbol_table.h"

namespace quillon::symbols {

// Where a file's entry came from: `path` is set when it came from that path
// on disk (read or found unreadable), so a walk that finds it gone drops
// it; `stamp` only when the read vouches for the content (settled), so a
// later walk may skip reading it again, provided the same parser
// (`grammar`, compared only) and extractor would read it.
struct FileOrigin {
  std::string path;  // empty: not tied to the disk
  std::optional<FileStamp> stamp;
  // Held, so that while the origin is kept its address is never another
  // parser's (a language's parser replaced and freed).
  std::shared_ptr<const void> grammar;
  std::optional<Family> family;
  // The caller gave the content for `path` (not read): a walk that meets
  // the path replaces it, so until then it is set aside as the walk's
  // other entries are (and may make room as they do); a walk that does
  // not meet the path does not drop it when nothing stands there (an
  // editor's buffer of a file not saved yet).
  bool given = false;
};

// Whether a file that stat shows as `now` is what `was` read, with the
// same parser and extractor, and still within the size limit.
bool SameRead(const FileOrigin& was, const void* grammar, std::optional<Family> family,
              const std::optional<FileStamp>& now, size_t max_file_bytes);

// Whether `path` lies below the folder `prefix` (a root ending in '/').
inline bool Below(const std::string& path, const std::string& prefix) {
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}
inline std::string FolderPrefix(const std::string& root) {
  return root.back() == '/' ? root : root + "/";
}

// What the walk's vanished-file check asks of the disk.
class FileProbe {
 public:
  virtual ~FileProbe() = default;
  // True when nothing stands at `path` any more, or a folder does; false
  // when a file does or the path cannot be looked at (no permission).
  virtual bool Gone(const std::string& path) const = 0;
};
// The system's files (lstat).
const FileProbe& SystemFiles();

// The default of _INDEX_BUDGET_BYTES.
inline constexpr size_t kDefaultIndexBudgetBytes = 256u * 1024 * 1024;

// What a file left out for the budget was judged against: the settled
// index without it (its digest), the least its entry takes (every file's
// entry takes at least what its key, path and records take; names and
// pairs only add to it) and the budget then.
struct LeftOutMark {
  uint64_t digest = 0;
  size_t floor = 0;
  size_t budget = 0;
};

// The files a store left out for the budget, each with the read it came
// from and what it was judged against (LeftOutMark): while the file is
// unchanged, read by the same parser and extractor, and either the index
// it meets is the very same (same digest, the budget no larger) or too
// full for even its entry, storing it would be refused again, so a walk
// need not read it (a generated folder past the budget would otherwise be
// parsed on every walk, taking the walk's time from the files after it).
// One entry per path; at most kBudgetBytes, counted as kEntryBytes and the
// path per entry: past it a file is not remembered (and is read again next
// time).
class LeftOutFiles {
 public:
  static constexpr size_t kBudgetBytes = 2u * 1024 * 1024;
  static constexpr size_t kEntryBytes = 256;  // map node, hash slot, origin, mark, strings' slack

  // Remembers a settled read (`origin` with a path and a stamp) left out
  // as `mark` says; replaces what was remembered of that path.
  void Remember(const FileOrigin& origin, const LeftOutMark& mark);
  // What was remembered of `now` (a path as stat shows it now, with the
  // parser and extractor that would read it) when it is that very read,
  // within `max_file_bytes`; else null.
  const LeftOutMark* Find(const FileOrigin& now, size_t max_file_bytes) const;
  void Forget(const std::string& path);
  // The remembered paths below `root` (as a walk spelled it) that the walk
  // did not meet.
  std::vector<std::string> Unmet(const std::string& root,
                                 const std::function<bool(const std::string&)>& met) const;
  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    FileOrigin origin;
    LeftOutMark mark;
  };
  static size_t EntryBytes(const std::string& path) { return kEntryBytes + 2 * path.size(); }
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
};

// What a walk's keeping of an unchanged file's entry came to: kept, left
// out for the budget (the entry gone), or no entry to keep.
enum class Kept { kKept, kLeftOut, kGone };

template <class Extra>
struct StoredRecord {
  std::shared_ptr<const PackedDefinitions> packed;
  uint32_t index = 0;
  mutable Extra extra{};
};

template <class KeyTraits, class Extra>
class IndexStore {
 public:
  using Key = typename KeyTraits::Key;
  using Record = StoredRecord<Extra>;
  struct Info {
    FileOrigin origin;
    size_t bytes = 0;     // what the entry takes besides its names and pairs
    uint64_t digest = 0;  // tells this stored content from another
  };

 private:
  struct TableTraits {
    using Key = typename KeyTraits::Key;
    using Record = StoredRecord<Extra>;
    using Info = IndexStore::Info;
    static size_t Hash(const Key& k) { return KeyTraits::Hash(k); }
    static bool Equal(const Key& a, const Key& b) { return KeyTraits::Equal(a, b); }
    static std::string_view Name(const Record& r) { return r.packed->Name(r.index); }
    static size_t Weight(const Info& i) { return i.bytes; }
    static uint64_t Digest(const Info& i) { return i.digest; }
  };

 public:
  using Table = SymbolTable<TableTraits>;
  using Pair = typename Table::Pair;

  // What an entry costs besides its records, texts and path: its key's
  // place in the file map, the map node, the entry and its info (some 640
  // bytes as measured over 8,000 one-constant files; 256 left the index
  // holding 1.5 times its budget).
  static constexpr size_t kFileEntryBytes = 640;

  // Stores `records` (definitions of one packed file) as the file's entry
  // when the index then takes at most `budget` bytes (or no more than it
  // took before, should the budget have been lowered meanwhile),
  // forgetting the names no file defines any more if that makes it fit.
  // False, with nothing changed, when even then it would not fit (the
  // caller was told; a walk's stores go through StoreWalked).
  // `key_bytes`: what the key itself takes.
  bool Store(const Key& key, size_t key_bytes, std::vector<Record> records, FileOrigin origin,
             size_t budget) {
    FileOrigin read{origin.path, origin.stamp, origin.grammar, origin.family};
    Info info = MakeInfo(key, key_bytes, records, std::move(origin));
    const size_t before = Bytes();
    const size_t names_before = table_.name_count();
    const size_t added = records.size();
    const size_t bytes = info.bytes;
    typename Table::Former former = table_.Exchange(key, std::move(records), std::move(info));
    const size_t former_bytes = former.indexed ? former.info.bytes : 0;
    const size_t former_records = former.records.size();
    entry_bytes_ += bytes;
    entry_bytes_ -= former_bytes;
    // Within the budget, or no larger than before (an index past a budget
    // lowered since may still take a store that does not grow it).
    auto fits = [&](size_t bytes_after) { return bytes_after <= std::max(budget, before); };
    if (!fits(Bytes()) && fits(Bytes() - table_.unused_name_bytes())) {
      freed_bytes_ += table_.unused_name_bytes();
      table_.ForgetUnusedNames();
    }
    if (!fits(Bytes())) {
      // Undone: the file's former entry back in its place, the names this
      // store brought gone again.
      entry_bytes_ -= bytes;
      entry_bytes_ += former_bytes;
      table_.Restore(key, std::move(former));
      table_.ForgetNamesFrom(names_before);
      // Judged against the whole index: only with no entry set aside is
      // that the settled index a walk would judge it against.
      if (!marking_) RememberLeftOut(read, bytes, budget);
      return false;
    }
    if (!read.path.empty()) left_out_.Forget(read.path);
    records_ += added;
    records_ -= former_records;
    freed_bytes_ += former_bytes;
    return true;
  }

  // A walk over `root` (as it spelled it) begins: the entries read from
  // files below it are provisional until the walk meets them, so each file
  // the walk meets is judged against the files it met before (and entries
  // from elsewhere), as a fresh index walking the same tree would judge it.
  // Only one walk at a time marks: false when another walk's marks stand
  // (this one then judges against the index as it stands).
  bool BeginWalk(const std::string& root) {
    if (marking_ || root.empty()) return false;
    const std::string prefix = FolderPrefix(root);
    table_.MarkProvisional([&](const Info& info) { return Below(info.origin.path, prefix); });
    marking_ = true;
    return true;
  }
  // The marking walk ended (however it ended): what it did not meet is
  // settled again as it stands.
  void EndWalk() {
    table_.SettleAll();
    marking_ = false;
  }

  // An entry a walk let go of to make room: what it takes the owner
  // releases after its lock; the path is for the walk to read the file
  // again when it meets it.
  struct Evicted {
    Key key;
    std::string path;
  };

  // A walk's store of a file it read: stored when the settled index
  // (SettledHeld) with it takes at most `budget`. Otherwise the file's
  // former entry goes too (it no longer says what the file holds, and a
  // fresh index would not hold it), the file is remembered as left out,
  // and false. Either way provisional entries (the last stored first) and
  // the names no file defines then go until the whole index is within
  // `budget` again (it never grows past it, nor past what it held before),
  // into `evicted`.
  bool StoreWalked(const Key& key, size_t key_bytes, std::vector<Record> records, FileOrigin origin,
                   size_t budget, std::vector<Evicted>* evicted) {
    FileOrigin read{origin.path, origin.stamp, origin.grammar, origin.family};
    Info info = MakeInfo(key, key_bytes, records, std::move(origin));
    const size_t names_before = table_.name_count();
    const size_t added = records.size();
    const size_t bytes = info.bytes;
    // With no settled entry of its own to give back, the settled index
    // grows by at least the entry (its names and pairs only add): past the
    // budget with that alone, it is refused without its names entering the
    // table and leaving it again (most of what storing costs).
    if (SettledHeld() + bytes > budget && !HasSettled(key)) {
      LeaveOutRead(key, read, bytes, budget, evicted);
      return false;
    }
    typename Table::Former former = table_.Exchange(key, std::move(records), std::move(info));
    const size_t former_bytes = former.indexed ? former.info.bytes : 0;
    entry_bytes_ += bytes;
    entry_bytes_ -= former_bytes;
    if (SettledHeld() > budget) {
      entry_bytes_ -= bytes;
      entry_bytes_ += former_bytes;
      table_.Restore(key, std::move(former));
      table_.ForgetNamesFrom(names_before);
      LeaveOutRead(key, read, bytes, budget, evicted);
      return false;
    }
    if (!read.path.empty()) left_out_.Forget(read.path);
    records_ += added;
    records_ -= former.records.size();
    freed_bytes_ += former_bytes;
    MakeRoom(budget, evicted);
    return true;
  }

  // A walk met the file its entry was read from unchanged: a provisional
  // entry is settled when the settled index with it takes at most
  // `budget` (then moved as storing it again would, and room made as
  // StoreWalked makes it), else removed and remembered as left out. kGone:
  // no entry (the walk reads the file).
  Kept Keep(const Key& key, size_t budget, std::vector<Evicted>* evicted) {
    if (!table_.HasFile(key)) return Kept::kGone;
    if (table_.IsProvisional(key)) {
      table_.Settle(key);
      if (SettledHeld() > budget) {
        const Info* info = table_.FileInfo(key);
        const FileOrigin read = info->origin;
        const size_t bytes = info->bytes;
        Remove(key);
        RememberLeftOut(read, bytes, budget);
        MakeRoom(budget, evicted);
        return Kept::kLeftOut;
      }
    }
    table_.Touch(key);
    MakeRoom(budget, evicted);
    return Kept::kKept;
  }

  // What the index would take holding only its settled entries (the
  // names no file defines not counted): what a walk judges a file by.
  size_t SettledHeld() const {
    return table_.settled_weight() + table_.settled_name_bytes() + table_.settled_pair_bytes();
  }
  // The least any entry for `path` takes.
  static size_t EntryFloor(const std::string& path) { return kFileEntryBytes + path.size(); }

  // Whether a walk's store of `now` (path as stat shows it now, parser and
  // extractor) would surely be refused: the settled index is the very one
  // it was left out against (the budget no larger), or too full for even
  // the least its entry takes (what was measured when it was left out, or
  // EntryFloor for any file). Exact for a file with no settled entry of
  // its own (`own_settled` false); with one, only a guess (the walk reads
  // the file when its turn comes and the guess was wrong).
  bool WouldBeLeftOut(const FileOrigin& now, size_t max_file_bytes, size_t budget,
                      bool own_settled = false) const {
    if (own_settled) return false;
    const size_t held = SettledHeld();
    if (const LeftOutMark* was = left_out_.Find(now, max_file_bytes)) {
      if (was->digest == table_.settled_digest() && budget <= was->budget) return true;
      if (held + was->floor > budget) return true;
    }
    return held + EntryFloor(now.path) > budget;
  }
  // At the file's turn, WouldBeLeftOut for the file `key` names; when it
  // is left out, its former entry (set aside: the walk has not met it)
  // goes too, as a refused store's does, and what was remembered of the
  // read stays; room is made as StoreWalked makes it. (Only a walk's
  // later stores and keeps made room by letting such an entry go; with
  // none, the walk left it answering definitions the file no longer has.)
  bool LeaveOut(const Key& key, const FileOrigin& now, size_t max_file_bytes, size_t budget,
                std::vector<Evicted>* evicted) {
    if (!WouldBeLeftOut(now, max_file_bytes, budget, HasSettled(key))) return false;
    if (table_.HasFile(key)) {
      std::optional<LeftOutMark> mark;
      if (const LeftOutMark* was = left_out_.Find(now, max_file_bytes)) mark = *was;
      Remove(key);
      if (mark) left_out_.Remember(now, *mark);
    }
    MakeRoom(budget, evicted);
    return true;
  }
  // Whether a walk need not read `now` when it is handed over, the files
  // before it not yet stored: left out before with a budget no smaller
  // (its turn tells: WouldBeLeftOut), or the settled index, which only
  // grows while a walk stores, already too full for the least any entry
  // for it takes.
  bool MayBeLeftOut(const FileOrigin& now, size_t max_file_bytes, size_t budget) const {
    if (const LeftOutMark* was = left_out_.Find(now, max_file_bytes)) return budget <= was->budget;
    return SettledHeld() + EntryFloor(now.path) > budget;
  }
  bool HasSettled(const Key& key) const {
    return table_.HasFile(key) && !table_.IsProvisional(key);
  }

  // Forgets the file; an unknown file changes nothing.
  void Remove(const Key& key) {
    if (const Info* info = table_.FileInfo(key)) {
      if (!info->origin.path.empty()) left_out_.Forget(info->origin.path);
      entry_bytes_ -= info->bytes;
      freed_bytes_ += info->bytes;
      records_ -= table_.RecordsOf(key)->size();
    }
    table_.Remove(key);
  }

  // The whole index: entries, names and name lists.
  size_t Bytes() const { return entry_bytes_ + table_.name_bytes() + table_.pair_bytes(); }
  // How many records the entries hold.
  size_t records() const { return records_; }
  // The files stores left out for the budget (see LeftOutFiles): a store
  // of the path, or the removal of its entry, forgets it.
  void ForgetLeftOut(const std::string& path) { left_out_.Forget(path); }
  const LeftOutFiles& left_out() const { return left_out_; }
  // The bytes released by stores and removals since the last call.
  size_t TakeFreedBytes() { return std::exchange(freed_bytes_, 0); }

  const FileOrigin* Origin(const Key& key) const {
    const Info* info = table_.FileInfo(key);
    return info ? &info->origin : nullptr;
  }

  // Each path on disk an entry was read from, with its origin, for a walk
  // to tell unchanged files (entries with a settled stamp only).
  std::unordered_map<std::string, FileOrigin> Snapshots() const {
    std::unordered_map<std::string, FileOrigin> out;
    table_.ForEachFile([&](const Key&, const Info& info) {
      if (!info.origin.path.empty() && info.origin.stamp)
        out.emplace(info.origin.path, info.origin);
    });
    return out;
  }

  // The entries read from files below `root` (as a walk spelled it) that
  // the walk did not meet (`met` false for their path): those it may have
  // to drop.
  struct Candidate {
    Key key;
    FileOrigin origin;
    bool gone = false;
  };
  std::vector<Candidate> Unmet(const std::string& root,
                               const std::function<bool(const std::string&)>& met) const {
    std::vector<Candidate> out;
    if (root.empty()) return out;
    const std::string prefix = FolderPrefix(root);
    table_.ForEachFile([&](const Key& key, const Info& info) {
      if (!info.origin.given && Below(info.origin.path, prefix) && !met(info.origin.path))
        out.push_back(Candidate{key, info.origin});
    });
    return out;
  }
  // Asks the disk about each candidate (no lock needed: it reads only them).
  static void Probe(std::vector<Candidate>& candidates, const FileProbe& files) {
    for (Candidate& c : candidates) c.gone = files.Gone(c.origin.path);
  }
  // Drops the candidates found gone whose entry is still the one read from
  // that path (another caller may have stored the file anew meanwhile).
  void DropGone(const std::vector<Candidate>& candidates) {
    for (const Candidate& c : candidates) {
      const FileOrigin* now = Origin(c.key);
      if (c.gone && now != nullptr && now->path == c.origin.path && now->stamp == c.origin.stamp)
        Remove(c.key);
    }
  }

  // Lookups, and Touch (which changes no amount): see SymbolTable.
  std::vector<Pair> Find(std::string_view name) { return table_.Find(name); }
  const std::vector<Record>* RecordsOf(const Key& key) const { return table_.RecordsOf(key); }
  template <class Fn>
  void ForEachName(Fn&& fn) {
    table_.ForEachName(std::forward<Fn>(fn));
  }
  template <class Fn>
  void ForEachRecords(Fn&& fn) const {
    table_.ForEachRecords(std::forward<Fn>(fn));
  }
  bool Touch(const Key& key) { return table_.Touch(key); }
  template <class Fn>
  void ForEachKeyHashed(const Key& probe, Fn&& fn) const {
    table_.ForEachKeyHashed(probe, std::forward<Fn>(fn));
  }
  uint64_t key_changes(size_t hash) const { return table_.key_changes(hash); }
  size_t file_count() const { return table_.file_count(); }
  size_t name_count() const { return table_.name_count(); }

 private:
  Info MakeInfo(const Key& key, size_t key_bytes, const std::vector<Record>& records,
                FileOrigin origin) {
    Info info{std::move(origin), 0, 0};
    info.bytes = kFileEntryBytes + key_bytes + info.origin.path.capacity() +
                 records.capacity() * (sizeof(Record) + sizeof(uint32_t));
    const PackedDefinitions* counted = nullptr;
    for (const Record& r : records) {
      if (r.packed.get() != counted) {
        counted = r.packed.get();
        info.bytes += counted->Bytes();
      }
    }
    // A read's stamp tells its content; an entry not read from a settled
    // file is told apart by when it was stored.
    uint64_t h = Mix(KeyTraits::Hash(key)) ^ Mix(info.bytes + 0x9e37u) ^ Mix(records.size() + 7);
    if (info.origin.stamp) {
      const FileStamp& st = *info.origin.stamp;
      h ^= Mix(st.device ^
               Mix(st.inode ^ Mix(st.size ^ Mix(static_cast<uint64_t>(st.mtime_ns) ^
                                                Mix(static_cast<uint64_t>(st.ctime_ns))))));
    } else {
      h ^= Mix(++serial_ | (uint64_t{1} << 63));
    }
    info.digest = Mix(h);
    return info;
  }
  static uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }

  void RememberLeftOut(const FileOrigin& read, size_t bytes, size_t budget) {
    if (read.path.empty() || !read.stamp) return;
    left_out_.Remember(read, LeftOutMark{table_.settled_digest(), bytes, budget});
  }

  // A walk's refusal of the read `read` of `key` (its entry `bytes`): the
  // former entry goes, the read is remembered as left out, room is made.
  void LeaveOutRead(const Key& key, const FileOrigin& read, size_t bytes, size_t budget,
                    std::vector<Evicted>* evicted) {
    Remove(key);
    RememberLeftOut(read, bytes, budget);
    MakeRoom(budget, evicted);
  }

  // The index within `budget` again after a walk's store: names no file
  // defines go first, then provisional entries, the last stored first.
  void MakeRoom(size_t budget, std::vector<Evicted>* evicted) {
    while (Bytes() > budget) {
      if (table_.unused_name_bytes() > 0) {
        freed_bytes_ += table_.unused_name_bytes();
        table_.ForgetUnusedNames();
        continue;
      }
      const Key* last = table_.LastProvisional();
      if (last == nullptr) break;
      Evicted e{*last, table_.FileInfo(*last)->origin.path};
      Remove(e.key);
      if (evicted) evicted->push_back(std::move(e));
    }
  }

  Table table_;
  LeftOutFiles left_out_;
  bool marking_ = false;
  uint64_t serial_ = 0;
  size_t entry_bytes_ = 0;
  size_t records_ = 0;
  size_t freed_bytes_ = 0;
};

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_INDEX_STORE_H_
