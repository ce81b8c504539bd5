// The project symbol table: each file's definitions, and for each name the
// (file, definition) pairs that define it. Not synchronised: the owner
// serialises calls (the extension module holds its own lock around each).
// Guarantees: a file's pairs are replaced as a whole, never doubled; pairs
// of other files keep their order; a name stays known (with an empty list)
// once seen, until the owner asks to forget unused names; lookups never add
// names; a list's room is always the power of two at or above its size
// (none when empty), so what the lists take depends only on which files
// are stored, never on the order of earlier stores and removals. A name's
// pairs stand in the order
// their files were last stored or touched, each file's in record order:
// touching a file moves its pairs behind all others, as storing the same
// records again would, without rebuilding any list (lists are put back in
// order when next read).
//
// Traits supplies the key and record types and how to read them, and the
// extra data kept with each file:
//   using Key; using Record; using Info;
//   static size_t Hash(const Key&); static bool Equal(const Key&, const Key&);
//   static std::string_view Name(const Record&);
//   optional: static size_t Weight(const Info&);  // what the entry takes besides names and pairs
//   optional: static uint64_t Digest(const Info&);  // tells one stored content from another
//
// Provisional entries: an owner may mark entries provisional (a walk's
// files it has not met yet) and settle them one by one. Settled*() sum
// what the table would take without the provisional entries, exactly as
// a table holding only the settled ones would count it.
#ifndef QUILLON_CORE_SYMBOLS_SYMBOL_TABLE_H_
#define QUILLON_CORE_SYMBOLS_SYMBOL_TABLE_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon::symbols {

template <class Traits>
class SymbolTable {
 public:
  using Key = typename Traits::Key;
  using Record = typename Traits::Record;
  using Info = typename Traits::Info;

 private:
  struct Entry;

 public:
  SymbolTable() = default;
  // Pairs and the name lookup point into the table's own nodes.
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  // A place in a name's list: a record of a file's entry. Valid while the
  // table is not changed (read it under the owner's lock); it holds no copy
  // of the key or the record, so a pair costs two words however large
  // they are.
  struct Pair {
    const Key& file() const { return *entry->key; }
    const Record& record() const { return entry->records[pos]; }
    const Entry* entry = nullptr;
    uint32_t pos = 0;
  };

  // What a file's entry held before Exchange replaced it, and the room its
  // lists had: enough for Restore to put it all back as it stood.
  struct Former {
    bool indexed = false;  // false: the file was not indexed
    std::vector<Record> records;
    Info info;
    uint64_t stamp = 0;
    bool provisional = false;
    std::vector<std::pair<uint32_t, size_t>> rooms;  // a list's room before it first changed
  };

  // Stores `records` as the file's definitions: its former pairs leave
  // every name list (the other files' pairs keep their order), the new ones
  // go behind all others in record order.
  void Replace(const Key& file, std::vector<Record> records, Info info = Info{}) {
    Exchange(file, std::move(records), std::move(info));
  }

  // Replace, handing back what Restore needs to undo it.
  Former Exchange(const Key& file, std::vector<Record> records, Info info = Info{}) {
    Former former;
    rooms_ = &former.rooms;
    auto it = files_.find(file);
    if (it != files_.end()) {
      former.indexed = true;
      former.provisional = it->second.provisional;
      SetProvisional(it->second, false);
      DropPairs(it->second);
      Unweigh(it->second);
      former.records = std::exchange(it->second.records, std::move(records));
      former.info = std::exchange(it->second.info, std::move(info));
      former.stamp = it->second.stamp;
    } else {
      it = files_.emplace(file, Entry{std::move(records), {}, 0, std::move(info), nullptr}).first;
      it->second.key = &it->first;
      ++key_changes_[Traits::Hash(file) % kKeyChangeSlots];
    }
    Weigh(it->second);
    AddPairs(it->second, ++clock_);
    rooms_ = nullptr;
    return former;
  }

  // Undoes the Exchange that handed out `former` (nothing else changed the
  // table since): the entry, its place in every list, and the lists' room.
  void Restore(const Key& file, Former former) {
    auto it = files_.find(file);
    if (!former.indexed) {
      Remove(file);
    } else if (it != files_.end()) {
      Entry& e = it->second;
      DropPairs(e);
      Unweigh(e);
      e.records = std::move(former.records);
      e.info = std::move(former.info);
      Weigh(e);
      AddPairs(e, former.stamp);
      SetProvisional(e, former.provisional);
      // Behind pairs stored since: ordered again when next read.
      for (uint32_t id : e.names) names_[id].second.unsorted = true;
    }
    // The first room logged for a list is the one it had: applied last.
    for (auto r = former.rooms.rbegin(); r != former.rooms.rend(); ++r) {
      if (r->first < names_.size()) SetRoom(r->first, r->second);
    }
  }

  // Moves the file's pairs behind all others, records unchanged: what
  // Replace with the same records would leave. False for an unknown file.
  bool Touch(const Key& file) {
    auto it = files_.find(file);
    if (it == files_.end()) return false;
    Entry& e = it->second;
    if (e.provisional) provisional_.erase({e.stamp, &e});
    e.stamp = ++clock_;
    if (e.provisional) provisional_.emplace(e.stamp, &e);
    for (uint32_t id : e.names) names_[id].second.unsorted = true;
    return true;
  }

  // Marks every entry whose info `pick` chooses provisional.
  template <class Pick>
  void MarkProvisional(Pick&& pick) {
    bool any = false;
    for (auto& [key, e] : files_) {
      if (e.provisional || !pick(e.info)) continue;
      provisional_.emplace(e.stamp, &e);
      provisional_weight_ += WeightOf(e.info);
      provisional_digest_ += DigestOf(e.info);
      e.provisional = true;
      for (uint32_t id : e.names) ++names_[id].second.provisional;
      any = true;
    }
    // The settled sums counted once over the names, not once per pair.
    if (!any) return;
    settled_name_bytes_ = 0;
    settled_pair_room_ = 0;
    for (uint32_t id = 0; id < names_.size(); ++id) Resettle(id);
  }
  // Settles the file's entry; false for an unknown file.
  bool Settle(const Key& file) {
    auto it = files_.find(file);
    if (it == files_.end()) return false;
    SetProvisional(it->second, false);
    return true;
  }
  void SettleAll() {
    while (!provisional_.empty()) SetProvisional(*provisional_.rbegin()->second, false);
  }
  bool IsProvisional(const Key& file) const {
    auto it = files_.find(file);
    return it != files_.end() && it->second.provisional;
  }
  // The provisional entry stored or touched last, or null.
  const Key* LastProvisional() const {
    return provisional_.empty() ? nullptr : provisional_.rbegin()->second->key;
  }
  size_t provisional_count() const { return provisional_.size(); }

  // Forgets the file and its pairs; an unknown file changes nothing.
  void Remove(const Key& file) {
    auto it = files_.find(file);
    if (it == files_.end()) return;
    SetProvisional(it->second, false);
    DropPairs(it->second);
    Unweigh(it->second);
    ++key_changes_[Traits::Hash(file) % kKeyChangeSlots];
    files_.erase(it);
  }

  // The pairs of `name` in table order (empty for an unknown name).
  std::vector<Pair> Find(std::string_view name) {
    auto it = name_index_.find(name);
    if (it == name_index_.end()) return {};
    return Sorted(names_[it->second].second);
  }

  bool HasName(std::string_view name) const { return name_index_.count(name) > 0; }

  // The file's records, or empty when it is not indexed.
  std::vector<Record> FileRecords(const Key& file) const {
    auto it = files_.find(file);
    return it == files_.end() ? std::vector<Record>{} : it->second.records;
  }

  // The file's records in place (valid until the table changes), or null
  // when it is not indexed.
  const std::vector<Record>* RecordsOf(const Key& file) const {
    auto it = files_.find(file);
    return it == files_.end() ? nullptr : &it->second.records;
  }

  // Calls fn(records) for every file's records, in no particular order.
  template <class Fn>
  void ForEachRecords(Fn&& fn) const {
    for (const auto& [key, entry] : files_) fn(entry.records);
  }

  bool HasFile(const Key& file) const { return files_.count(file) > 0; }

  // Calls fn(key) for each file key whose hash is `probe`'s, without
  // comparing any key (an owner whose keys run code to compare them
  // compares them itself, outside its lock).
  template <class Fn>
  void ForEachKeyHashed(const Key& probe, Fn&& fn) const {
    if (files_.empty()) return;
    const size_t hash = Traits::Hash(probe);
    const size_t bucket = files_.bucket(probe);
    for (auto it = files_.begin(bucket); it != files_.end(bucket); ++it) {
      if (Traits::Hash(it->first) == hash) fn(it->first);
    }
  }
  // Counts keys added and removed, by their hash: unchanged, the keys
  // ForEachKeyHashed gave for a hash are still the table's.
  uint64_t key_changes(size_t hash) const { return key_changes_[hash % kKeyChangeSlots]; }

  // The data kept with the file; null when it is not indexed.
  const Info* FileInfo(const Key& file) const {
    auto it = files_.find(file);
    return it == files_.end() ? nullptr : &it->second.info;
  }

  // Calls fn(key, info) for every file, in no particular order.
  template <class Fn>
  void ForEachFile(Fn&& fn) const {
    for (const auto& [key, entry] : files_) fn(key, entry.info);
  }

  // Calls fn(name, pairs) for every name in the order names first appeared.
  template <class Fn>
  void ForEachName(Fn&& fn) {
    for (auto& [name, list] : names_) fn(name, Sorted(list));
  }

  // Forgets the names no file defines any more (kept with an empty list
  // until now); the other names keep their order and pairs. For an owner
  // whose budget the names of removed files would otherwise fill. Returns
  // how many were forgotten.
  size_t ForgetUnusedNames() {
    const size_t forgotten = static_cast<size_t>(std::count_if(
        names_.begin(), names_.end(), [](const auto& n) { return n.second.pairs.empty(); }));
    if (forgotten == 0) return 0;
    std::vector<uint32_t> moved(names_.size(), UINT32_MAX);
    std::deque<std::pair<std::string, Names>> kept;
    for (size_t id = 0; id < names_.size(); ++id) {
      if (names_[id].second.pairs.empty()) {
        name_bytes_ -= names_[id].first.size() + kNameOverheadBytes;
        continue;
      }
      moved[id] = static_cast<uint32_t>(kept.size());
      kept.push_back(std::move(names_[id]));
    }
    name_index_.clear();
    names_ = std::move(kept);
    for (size_t id = 0; id < names_.size(); ++id) {
      name_index_.emplace(std::string_view(names_[id].first), static_cast<uint32_t>(id));
    }
    for (auto& [key, entry] : files_) {
      for (uint32_t& id : entry.names) id = moved[id];
    }
    unused_name_bytes_ = 0;
    return forgotten;
  }

  // Forgets the names from the `first`-th on (in the order they first
  // appeared) that no file defines: those a store that was undone added.
  // A name some file defines is kept, and so is every name before it.
  void ForgetNamesFrom(size_t first) {
    while (names_.size() > first && names_.back().second.pairs.empty()) {
      const size_t bytes = names_.back().first.size() + kNameOverheadBytes;
      name_bytes_ -= bytes;
      unused_name_bytes_ -= bytes;
      name_index_.erase(std::string_view(names_.back().first));
      names_.pop_back();
    }
  }

  size_t file_count() const { return files_.size(); }
  size_t name_count() const { return names_.size(); }
  // The bytes the names take: their texts and their bookkeeping (names stay
  // until ForgetUnusedNames).
  size_t name_bytes() const { return name_bytes_; }
  // The part of name_bytes() that names no file defines take.
  size_t unused_name_bytes() const { return unused_name_bytes_; }
  // What the name lists' pairs take, as allocated (a list is shrunk once
  // it holds under half of what it has room for).
  size_t pair_bytes() const { return pair_capacity_ * sizeof(Pair); }
  // What the settled entries take (Traits::Weight), what the names they
  // define take, and the room their pairs would take in lists holding
  // only theirs; and the sum of their digests.
  size_t settled_weight() const { return weight_ - provisional_weight_; }
  size_t settled_name_bytes() const { return settled_name_bytes_; }
  size_t settled_pair_bytes() const { return settled_pair_room_ * sizeof(Pair); }
  uint64_t settled_digest() const { return digest_ - provisional_digest_; }
  // The room a list of `n` pairs has.
  static size_t RoomFor(size_t n) { return n == 0 ? 0 : std::bit_ceil(n); }
  // What a name costs besides its text: its list, its place in the lookup
  // map and a first pair (an estimate of the allocations, not a measure).
  static constexpr size_t kNameOverheadBytes = 160;
  // What each pair and record slot costs besides the record itself.
  static constexpr size_t kPairBytes = sizeof(Pair) + sizeof(uint32_t);

 private:
  struct Entry {
    std::vector<Record> records;
    std::vector<uint32_t> names;  // each record's place in names_
    uint64_t stamp = 0;
    Info info;
    const Key* key;  // the map's own key of this entry
    bool provisional = false;
  };
  struct Names {
    std::vector<Pair> pairs;
    bool unsorted = false;   // a file in it was touched since it was last ordered
    size_t provisional = 0;  // pairs of provisional entries
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return Traits::Hash(k); }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const { return Traits::Equal(a, b); }
  };

  uint32_t NameId(std::string_view name) {
    auto it = name_index_.find(name);
    if (it == name_index_.end()) {
      names_.emplace_back(std::string(name), Names{});
      it = name_index_.emplace(std::string_view(names_.back().first), names_.size() - 1).first;
      name_bytes_ += name.size() + kNameOverheadBytes;
      unused_name_bytes_ += name.size() + kNameOverheadBytes;
    }
    return static_cast<uint32_t>(it->second);
  }

  static const std::vector<Pair>& Sorted(Names& list) {
    if (list.unsorted) {
      auto before = [](const Pair& a, const Pair& b) {
        return a.entry->stamp != b.entry->stamp ? a.entry->stamp < b.entry->stamp : a.pos < b.pos;
      };
      if (!std::is_sorted(list.pairs.begin(), list.pairs.end(), before)) {
        std::sort(list.pairs.begin(), list.pairs.end(), before);
      }
      list.unsorted = false;
    }
    return list.pairs;
  }

  // Gives the entry `stamp` and puts its pairs into the lists of its
  // records' names, behind the pairs there.
  void AddPairs(Entry& e, uint64_t stamp) {
    e.stamp = stamp;
    e.names.clear();
    e.names.shrink_to_fit();
    e.names.reserve(e.records.size());
    for (size_t i = 0; i < e.records.size(); ++i) {
      const uint32_t id = NameId(Traits::Name(e.records[i]));
      e.names.push_back(id);
      auto& [name, list] = names_[id];
      if (list.pairs.empty()) unused_name_bytes_ -= name.size() + kNameOverheadBytes;
      Unsettle(id);
      const size_t room = list.pairs.capacity();
      if (list.pairs.size() == room) list.pairs.reserve(RoomFor(room + 1));
      list.pairs.push_back(Pair{&e, static_cast<uint32_t>(i)});
      if (e.provisional) ++list.provisional;
      Resettle(id);
      if (list.pairs.capacity() != room) Resized(id, room);
    }
  }

  // Takes the entry's pairs out of the lists of its records' names. A
  // pair belongs to the entry when it points at it, so no key is compared.
  // A list left with under half of its room is shrunk (an empty one holds
  // nothing), so a name that once had many pairs does not keep their room.
  void DropPairs(const Entry& e) {
    for (uint32_t id : e.names) {
      auto& [name, list] = names_[id];
      if (list.pairs.empty()) continue;  // a name the file defines twice: done
      Unsettle(id);
      const size_t removed =
          std::erase_if(list.pairs, [&](const Pair& p) { return p.entry == &e; });
      if (e.provisional) list.provisional -= removed;
      Resettle(id);
      const size_t room = list.pairs.capacity();
      if (list.pairs.empty()) {
        std::vector<Pair>().swap(list.pairs);
        unused_name_bytes_ += name.size() + kNameOverheadBytes;
        if (room != 0) Resized(id, room);
      } else if (list.pairs.capacity() > RoomFor(list.pairs.size())) {
        // Not shrink_to_fit: the room stays a power of two.
        SetRoom(id, RoomFor(list.pairs.size()), room);
      }
    }
  }

  // Counts a list's new room, and logs the old one while Exchange runs.
  void Resized(uint32_t id, size_t old_room) {
    pair_capacity_ += names_[id].second.pairs.capacity();
    pair_capacity_ -= old_room;
    if (rooms_ != nullptr) rooms_->emplace_back(id, old_room);
  }

  // Gives a list exactly `room` (at least its size); `logged_room`: the
  // room to log for Restore (a change Exchange makes), else none.
  void SetRoom(uint32_t id, size_t room, std::optional<size_t> logged_room = std::nullopt) {
    std::vector<Pair>& pairs = names_[id].second.pairs;
    if (pairs.capacity() == room) return;
    std::vector<Pair> fitted;
    fitted.reserve(room);
    fitted.assign(pairs.begin(), pairs.end());
    pairs.swap(fitted);
    if (logged_room) {
      Resized(id, *logged_room);
    } else {
      pair_capacity_ += pairs.capacity();
      pair_capacity_ -= fitted.capacity();
    }
  }

  // Takes a list's part out of the settled sums, before it changes.
  void Unsettle(uint32_t id) {
    const auto& [name, list] = names_[id];
    const size_t n = list.pairs.size() - list.provisional;
    if (n > 0) settled_name_bytes_ -= name.size() + kNameOverheadBytes;
    settled_pair_room_ -= RoomFor(n);
  }
  // Puts it back once it changed.
  void Resettle(uint32_t id) {
    const auto& [name, list] = names_[id];
    const size_t n = list.pairs.size() - list.provisional;
    if (n > 0) settled_name_bytes_ += name.size() + kNameOverheadBytes;
    settled_pair_room_ += RoomFor(n);
  }

  // Traits without Weight or Digest weigh nothing.
  static size_t WeightOf(const Info& info) {
    if constexpr (requires { Traits::Weight(info); }) {
      return Traits::Weight(info);
    } else {
      return 0;
    }
  }
  static uint64_t DigestOf(const Info& info) {
    if constexpr (requires { Traits::Digest(info); }) {
      return Traits::Digest(info);
    } else {
      return 0;
    }
  }
  void Weigh(const Entry& e) {
    weight_ += WeightOf(e.info);
    digest_ += DigestOf(e.info);
  }
  void Unweigh(const Entry& e) {
    weight_ -= WeightOf(e.info);
    digest_ -= DigestOf(e.info);
  }

  void SetProvisional(Entry& e, bool provisional) {
    if (e.provisional == provisional) return;
    if (provisional) {
      provisional_.emplace(e.stamp, &e);
      provisional_weight_ += WeightOf(e.info);
      provisional_digest_ += DigestOf(e.info);
    } else {
      provisional_.erase({e.stamp, &e});
      provisional_weight_ -= WeightOf(e.info);
      provisional_digest_ -= DigestOf(e.info);
    }
    e.provisional = provisional;
    // Each of the entry's pairs once (a name it defines twice is listed twice).
    for (uint32_t id : e.names) {
      auto& [name, list] = names_[id];
      const size_t settled = list.pairs.size() - list.provisional;
      const size_t now = provisional ? settled - 1 : settled + 1;
      list.provisional = list.pairs.size() - now;
      const size_t name_bytes = name.size() + kNameOverheadBytes;
      if (settled == 0) settled_name_bytes_ += name_bytes;
      if (now == 0) settled_name_bytes_ -= name_bytes;
      settled_pair_room_ += RoomFor(now);
      settled_pair_room_ -= RoomFor(settled);
    }
  }

  // Entries are nodes of the map, so the entries pairs point at never move.
  std::unordered_map<Key, Entry, KeyHash, KeyEqual> files_;
  // Looked up by string_view: no name is copied to find it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Its keys view the names' own texts: a deque never moves an element, so
  // each name is stored once and growing never copies the list.
  std::unordered_map<std::string_view, uint32_t, NameHash> name_index_;
  std::deque<std::pair<std::string, Names>> names_;
  uint64_t clock_ = 0;
  size_t name_bytes_ = 0;
  size_t unused_name_bytes_ = 0;
  size_t pair_capacity_ = 0;
  std::vector<std::pair<uint32_t, size_t>>* rooms_ = nullptr;  // Exchange's log of rooms
  // The provisional entries by their stamp.
  std::set<std::pair<uint64_t, Entry*>> provisional_;
  size_t weight_ = 0, provisional_weight_ = 0;
  uint64_t digest_ = 0, provisional_digest_ = 0;
  size_t settled_name_bytes_ = 0;
  size_t settled_pair_room_ = 0;
  static constexpr size_t kKeyChangeSlots = 1024;
  std::array<uint64_t, kKeyChangeSlots> key_changes_{};
};

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_SYMBOL_TABLE_H_
