// One file's definitions packed for the project index. What can go wrong:
// a large generated file (a table of constants) turns into hundreds of
// thousands of records, and a record of five strings each costs ten times
// the source line it came from. Guarantees: a packed definition takes 40
// bytes of numbers plus its texts, stored once per file in one block (a
// signature that begins with the name shares the name's bytes); kinds and
// node types are named by a number from one process-wide pool; packing
// keeps every definition and its order, and reading one back gives exactly
// the texts and numbers it was packed from; a parent name the definitions
// share (records.h's ParentName) is stored once.
#ifndef QUILLON_CORE_SYMBOLS_PACKED_DEFS_H_
#define QUILLON_CORE_SYMBOLS_PACKED_DEFS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/symbols/records.h"

namespace quillon::symbols {

// A definition read back from its packed form; the views point into the
// PackedDefinitions (and the process-wide pool) it came from.
struct DefinitionView {
  std::string_view name, kind, signature, node_type;
  std::optional<std::string_view> parent;
  uint32_t line = 0, col = 0, end_line = 0;
  bool needs_upper_check = false;
};

class PackedDefinitions {
 public:
  // Packs `defs` in order. Throws std::length_error when their texts pass
  // 4 GiB (a file over the size limit could; none under it does).
  explicit PackedDefinitions(const std::vector<Definition>& defs);

  size_t size() const { return items_.size(); }
  std::string_view Name(size_t i) const { return Slice(items_[i].name_off, items_[i].name_len); }
  bool NeedsUpperCheck(size_t i) const { return items_[i].needs_upper_check != 0; }
  DefinitionView View(size_t i) const;
  // The memory this takes.
  size_t Bytes() const;

 private:
  static constexpr uint32_t kNoParent = UINT32_MAX;
  struct Item {
    uint32_t name_off, sig_off, parent_off;  // into text_
    uint32_t name_len, sig_len, parent_len;
    uint32_t line, col, end_line;
    uint16_t kind, node_type;  // ids in the pool
    uint8_t needs_upper_check;
  };
  std::string_view Slice(uint32_t off, uint32_t len) const {
    return std::string_view(text_).substr(off, len);
  }
  std::string text_;
  std::vector<Item> items_;
};

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_PACKED_DEFS_H_
