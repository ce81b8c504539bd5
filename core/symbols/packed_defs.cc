// Packed definitions (contract in packed_defs.h): the texts of a file's
// definitions in one block, and the kinds and node types in a process-wide
// pool that only grows (the extractors use a few dozen).
#include "core/symbols/packed_defs.h"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace quillon::symbols {
namespace {

class TextPool {
 public:
  uint16_t Id(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ids_.find(text);
    if (it != ids_.end()) return it->second;
    if (texts_.size() >= UINT16_MAX) throw std::length_error("too many kinds of definition");
    texts_.emplace_back(text);
    const auto id = static_cast<uint16_t>(texts_.size() - 1);
    ids_.emplace(texts_.back(), id);
    return id;
  }
  std::string_view Text(uint16_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_[id];
  }

 private:
  std::mutex mu_;
  std::deque<std::string> texts_;  // a text never moves once made
  std::unordered_map<std::string_view, uint16_t> ids_;
};

TextPool& Pool() {
  static auto* pool = new TextPool();  // never destroyed: records may outlive statics
  return *pool;
}

uint32_t Length(size_t n) {
  if (n > UINT32_MAX) throw std::length_error("definitions too large to index");
  return static_cast<uint32_t>(n);
}

}  // namespace

PackedDefinitions::PackedDefinitions(const std::vector<Definition>& defs) {
  // Each parent is stored once: the members of one body share its name.
  std::unordered_map<const std::string*, uint32_t> parent_offsets;
  size_t text_bytes = 0;
  for (const Definition& d : defs) {
    const bool shared = d.signature.compare(0, d.name.size(), d.name) == 0;
    text_bytes += (shared ? 0 : d.name.size()) + d.signature.size();
    if (d.parent && parent_offsets.emplace(d.parent.get(), 0).second)
      text_bytes += d.parent->size();
  }
  parent_offsets.clear();
  Length(text_bytes);
  text_.reserve(text_bytes);
  items_.reserve(defs.size());
  auto put = [&](std::string_view t) {
    const uint32_t off = Length(text_.size());
    text_.append(t);
    return off;
  };
  for (const Definition& d : defs) {
    Item it{};
    it.sig_off = put(d.signature);
    it.sig_len = Length(d.signature.size());
    // Most signatures begin with the name: the name is then their start.
    if (d.signature.compare(0, d.name.size(), d.name) == 0) {
      it.name_off = it.sig_off;
    } else {
      it.name_off = put(d.name);
    }
    it.name_len = Length(d.name.size());
    if (d.parent) {
      auto [place, first] = parent_offsets.emplace(d.parent.get(), 0);
      if (first) place->second = put(*d.parent);
      it.parent_off = place->second;
      it.parent_len = Length(d.parent->size());
    } else {
      it.parent_off = kNoParent;
      it.parent_len = 0;
    }
    it.line = d.line;
    it.col = d.col;
    it.end_line = d.end_line;
    it.kind = Pool().Id(d.kind);
    it.node_type = Pool().Id(d.node_type);
    it.needs_upper_check = d.needs_upper_check ? 1 : 0;
    items_.push_back(it);
  }
  // Room for exactly the text, as a copy has: reserving on an empty string
  // may give it more (at least twice its inline room), and the index counts
  // the room, so the same file read by a walk (a copy) and by index_file
  // (this) would be judged by different sizes.
  if (text_.capacity() != text_.size()) text_ = std::string(text_);
}

DefinitionView PackedDefinitions::View(size_t i) const {
  const Item& it = items_[i];
  DefinitionView v;
  v.name = Slice(it.name_off, it.name_len);
  v.kind = Pool().Text(it.kind);
  v.signature = Slice(it.sig_off, it.sig_len);
  v.node_type = Pool().Text(it.node_type);
  if (it.parent_off != kNoParent) v.parent = Slice(it.parent_off, it.parent_len);
  v.line = it.line;
  v.col = it.col;
  v.end_line = it.end_line;
  v.needs_upper_check = it.needs_upper_check != 0;
  return v;
}

size_t PackedDefinitions::Bytes() const {
  return sizeof(*this) + text_.capacity() + items_.capacity() * sizeof(Item);
}

}  // namespace quillon::symbols
