// The project symbol table: each file's definitions, and for each name the
// (file, definition) pairs that define it. Not synchronised: the owner
// serialises calls (the extension module holds its own lock around each).
// Guarantees: a file's pairs are replaced as a whole, never doubled; pairs
// of other files keep their order; a name stays known (with an empty list)
// once seen; lookups never add names.
//
// Traits supplies the key and record types and how to read them:
//   using Key; using Record;
//   static size_t Hash(const Key&); static bool Equal(const Key&, const Key&);
//   static std::string_view Name(const Record&);
#ifndef QUILLON_CORE_SYMBOLS_SYMBOL_TABLE_H_
#define QUILLON_CORE_SYMBOLS_SYMBOL_TABLE_H_

#include <cstddef>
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
  struct Pair {
    Key file;
    Record record;
  };

  // Stores `records` as the file's definitions: its former pairs leave
  // every name list (the other files' pairs keep their order), the new ones
  // are appended in record order.
  void Replace(const Key& file, std::vector<Record> records) {
    auto it = files_.find(file);
    if (it != files_.end()) {
      DropPairs(file, it->second);
      it->second = std::move(records);
    } else {
      it = files_.emplace(file, std::move(records)).first;
    }
    for (const Record& r : it->second) NameList(Traits::Name(r)).push_back(Pair{file, r});
  }

  // Forgets the file and its pairs; an unknown file changes nothing.
  void Remove(const Key& file) {
    auto it = files_.find(file);
    if (it == files_.end()) return;
    std::vector<Record> former = std::move(it->second);
    files_.erase(it);
    DropPairs(file, former);
  }

  // The pairs of `name` in table order (empty for an unknown name).
  std::vector<Pair> Find(std::string_view name) const {
    auto it = name_index_.find(std::string(name));
    if (it == name_index_.end()) return {};
    return names_[it->second].second;
  }

  // The file's records, or empty when it is not indexed.
  std::vector<Record> FileRecords(const Key& file) const {
    auto it = files_.find(file);
    return it == files_.end() ? std::vector<Record>{} : it->second;
  }

  bool HasFile(const Key& file) const { return files_.count(file) > 0; }

  // Calls fn(name, pairs) for every name in the order names first appeared.
  template <class Fn>
  void ForEachName(Fn&& fn) const {
    for (const auto& [name, pairs] : names_) fn(name, pairs);
  }

  size_t file_count() const { return files_.size(); }
  size_t name_count() const { return names_.size(); }

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const { return Traits::Hash(k); }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const { return Traits::Equal(a, b); }
  };

  std::vector<Pair>& NameList(std::string_view name) {
    auto [it, added] = name_index_.try_emplace(std::string(name), names_.size());
    if (added) names_.emplace_back(std::string(name), std::vector<Pair>{});
    return names_[it->second].second;
  }

  void DropPairs(const Key& file, const std::vector<Record>& former) {
    for (const Record& r : former) {
      auto it = name_index_.find(std::string(Traits::Name(r)));
      if (it == name_index_.end()) continue;
      std::vector<Pair>& pairs = names_[it->second].second;
      std::vector<Pair> kept;
      kept.reserve(pairs.size());
      for (Pair& p : pairs) {
        if (!Traits::Equal(p.file, file)) kept.push_back(std::move(p));
      }
      pairs = std::move(kept);
    }
  }

  std::unordered_map<Key, std::vector<Record>, KeyHash, KeyEqual> files_;
  std::unordered_map<std::string, size_t> name_index_;
  std::vector<std::pair<std::string, std::vector<Pair>>> names_;
};

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_SYMBOL_TABLE_H_
