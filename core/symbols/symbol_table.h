// The project symbol table: each file's definitions, and for each name the
// (file, definition) pairs that define it. Not synchronised: the owner
// serialises calls (the extension module holds its own lock around each).
// Guarantees: a file's pairs are replaced as a whole, never doubled; pairs
// of other files keep their order; a name stays known (with an empty list)
// once seen, until the owner asks to forget unused names; lookups never add
// names. A name's pairs stand in the order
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
#ifndef QUILLON_CORE_SYMBOLS_SYMBOL_TABLE_H_
#define QUILLON_CORE_SYMBOLS_SYMBOL_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

  // Stores `records` as the file's definitions: its former pairs leave
  // every name list (the other files' pairs keep their order), the new ones
  // go behind all others in record order.
  void Replace(const Key& file, std::vector<Record> records, Info info = Info{}) {
    auto it = files_.find(file);
    if (it != files_.end()) {
      DropPairs(it->second);
      it->second.records = std::move(records);
      it->second.info = std::move(info);
    } else {
      it = files_.emplace(file, Entry{std::move(records), {}, 0, std::move(info), nullptr}).first;
      it->second.key = &it->first;
    }
    Entry& e = it->second;
    e.stamp = ++clock_;
    e.names.clear();
    e.names.shrink_to_fit();
    e.names.reserve(e.records.size());
    for (size_t i = 0; i < e.records.size(); ++i) {
      const uint32_t id = NameId(Traits::Name(e.records[i]));
      e.names.push_back(id);
      names_[id].second.pairs.push_back(Pair{&e, static_cast<uint32_t>(i)});
    }
  }

  // Moves the file's pairs behind all others, records unchanged: what
  // Replace with the same records would leave. False for an unknown file.
  bool Touch(const Key& file) {
    auto it = files_.find(file);
    if (it == files_.end()) return false;
    Entry& e = it->second;
    e.stamp = ++clock_;
    for (uint32_t id : e.names) names_[id].second.unsorted = true;
    return true;
  }

  // Forgets the file and its pairs; an unknown file changes nothing.
  void Remove(const Key& file) {
    auto it = files_.find(file);
    if (it == files_.end()) return;
    DropPairs(it->second);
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
    return forgotten;
  }

  size_t file_count() const { return files_.size(); }
  size_t name_count() const { return names_.size(); }
  // The bytes the names take: their texts and their bookkeeping (names stay
  // until ForgetUnusedNames).
  size_t name_bytes() const { return name_bytes_; }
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
  };
  struct Names {
    std::vector<Pair> pairs;
    bool unsorted = false;  // a file in it was touched since it was last ordered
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

  // Takes the entry's pairs out of the lists of its records' names. A
  // pair belongs to the entry when it points at it, so no key is compared.
  void DropPairs(const Entry& e) {
    for (uint32_t id : e.names) {
      std::erase_if(names_[id].second.pairs, [&](const Pair& p) { return p.entry == &e; });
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
};

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_SYMBOL_TABLE_H_
