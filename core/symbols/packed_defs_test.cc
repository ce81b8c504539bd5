#include "core/symbols/packed_defs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillon::symbols {
namespace {

Definition Def(std::string name, std::string kind, std::string signature,
               std::optional<std::string> parent, std::string node_type, uint32_t line,
               bool upper = false) {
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
  const std::vector<Definition> defs = {
      Def("MAX", "constant", "MAX = ...", std::nullopt, "assignment", 1),
      Def("run", "method", "async run(...)", std::string("Job"), "method_definition", 7),
      Def("long_name", "property", "long", std::string(""), "field_definition", 9),
      Def("x", "variable", "", std::nullopt, "variable_declarator", 4000000000u, true),
      Def("", "function", "", std::nullopt, "function_definition", 0),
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
    EXPECT_EQ(v.parent.has_value(), d.parent.has_value());
    if (d.parent) {
      EXPECT_EQ(*v.parent, *d.parent);
    }
    EXPECT_EQ(std::make_tuple(v.line, v.col, v.end_line),
              std::make_tuple(d.line, d.col, d.end_line));
    EXPECT_EQ(v.needs_upper_check, d.needs_upper_check);
    EXPECT_EQ(packed.NeedsUpperCheck(i), d.needs_upper_check);
  }
}

// A table of constants: the name is stored once, inside its signature.
TEST(PackedDefinitions, ANameInsideItsSignatureIsStoredOnce) {
  std::vector<Definition> defs;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "CONSTANT_NUMBER_" + std::to_string(i);
    defs.push_back(Def(name, "constant", name + " = ...", std::nullopt, "assignment", i));
  }
  size_t texts = 0;
  for (const Definition& d : defs) texts += d.signature.size();
  const PackedDefinitions packed(defs);
  EXPECT_LT(packed.Bytes(), texts + defs.size() * 48 + 256);
}

}  // namespace
}  // namespace quillon::symbols
