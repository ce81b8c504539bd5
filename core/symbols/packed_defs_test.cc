#include "core/symbols/packed_defs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillon::symbols {
namespace {

Definition Def(std::string name, std::string kind, std::string signature, ParentName parent,
               std::string node_type, uint32_t line, bool upper = false) {
  Definition d;
  d.name = std::move(name);
  d.kind = std::move(kind);
  d.signature = std::move(signature);
  d.parent = std::move(parent);
  d.node_type = std::move(node_type);
  d.line = line;
  d.col = line + 1;
  d.end_line = line + 2;
  d.needs_upper_check = upper;
  return d;
}

// Every text and number comes back as it went in, whether the signature
// shares the name's bytes, holds them elsewhere, is shorter than the name
// or empty, and with or without a parent (an empty one is not none).
TEST(PackedDefinitions, GiveBackWhatWasPacked) {
  const ParentName job = MakeParentName("Job");
  const ParentName inner = MakeParentName("Inner");
  const std::vector<Definition> defs = {
      Def("MAX", "constant", "MAX = ...", nullptr, "assignment", 1),
      Def("run", "method", "async run(...)", job, "method_definition", 7),
      Def("long_name", "property", "long", MakeParentName(""), "field_definition", 9),
      // Parents shared and interleaved: each reads back as its own.
      Def("Inner", "class", "class Inner", job, "class_declaration", 10),
      Def("go", "method", "go(...)", inner, "method_definition", 11),
      Def("stop", "method", "stop(...)", job, "method_definition", 12),
      Def("again", "method", "again(...)", MakeParentName("Inner"), "method_definition", 13),
      Def("x", "variable", "", nullptr, "variable_declarator", 4000000000u, true),
      Def("", "function", "", nullptr, "function_definition", 0),
  };
  const PackedDefinitions packed(defs);
  ASSERT_EQ(packed.size(), defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    const DefinitionView v = packed.View(i);
    const Definition& d = defs[i];
    EXPECT_EQ(v.name, d.name);
    EXPECT_EQ(packed.Name(i), d.name);
    EXPECT_EQ(v.kind, d.kind);
    EXPECT_EQ(v.signature, d.signature);
    EXPECT_EQ(v.node_type, d.node_type);
    EXPECT_EQ(v.parent.has_value(), d.parent != nullptr);
    if (d.parent) {
      EXPECT_EQ(*v.parent, *d.parent);
    }
    EXPECT_EQ(std::make_tuple(v.line, v.col, v.end_line),
              std::make_tuple(d.line, d.col, d.end_line));
    EXPECT_EQ(v.needs_upper_check, d.needs_upper_check);
    EXPECT_EQ(packed.NeedsUpperCheck(i), d.needs_upper_check);
  }
}

// A class whose name is 100 KB, with 1000 members: the name is stored once
// (a copy per member took 100 MB).
TEST(PackedDefinitions, ASharedParentIsStoredOnce) {
  const ParentName parent = MakeParentName(std::string(100000, 'C'));
  std::vector<Definition> defs;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "m" + std::to_string(i);
    defs.push_back(Def(name, "method", name + "(...)", parent, "method_definition", i));
  }
  const PackedDefinitions packed(defs);
  EXPECT_LT(packed.Bytes(), 100000u + 1000 * 64);
  EXPECT_EQ(*packed.View(999).parent, *parent);
}

// A table of constants: the name is stored once, inside its signature.
TEST(PackedDefinitions, ANameInsideItsSignatureIsStoredOnce) {
  std::vector<Definition> defs;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "CONSTANT_NUMBER_" + std::to_string(i);
    defs.push_back(Def(name, "constant", name + " = ...", nullptr, "assignment", i));
  }
  size_t texts = 0;
  for (const Definition& d : defs) texts += d.signature.size();
  const PackedDefinitions packed(defs);
  EXPECT_LT(packed.Bytes(), texts + defs.size() * 48 + 256);
}

// What a packed file takes is what its copy takes, whatever the length of
// its text: the walk stores a copy and index_file the original, and the
// index judges both against the same budget (a text of 16 to 29 bytes used
// to take 30 in the original, its length in the copy).
TEST(PackedDefinitions, ACopyTakesWhatTheOriginalTakes) {
  for (size_t length = 0; length < 70; ++length) {
    const std::string name = "f" + std::string(length, 'x');
    const PackedDefinitions packed(
        {Def(name, "function", name, nullptr, "function_definition", 1)});
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is measured
    const PackedDefinitions copy(packed);
    EXPECT_EQ(packed.Bytes(), copy.Bytes()) << length;
  }
}

}  // namespace
}  // namespace quillon::symbols
