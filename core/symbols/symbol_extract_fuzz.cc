// libFuzzer target: arbitrary bytes through all four languages' parsers,
// definition extractors, outline builders and reference walk, and the same
// extraction again over a tree parsed in the thread's arena, which must
// give the very same definitions. The grammars come from the venv's
// packages (core/testing/grammars.h); without them the target has nothing to
// run and returns at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/decode.h"
#include "core/symbols/extract.h"
#include "core/symbols/packed_defs.h"
#include "core/testing/fuzz_check.h"
#include "core/testing/grammars.h"

namespace {

using quillon::symbols::Family;
using quillon::test::Check;

// Every text handed out must be valid UTF-8: decoding it again changes nothing.
void CheckText(const std::string& text) { Check(quillon::DecodeUtf8Lossy(text) == text); }

std::string Flatten(const std::vector<quillon::symbols::Definition>& defs) {
  std::string out;
  for (const auto& d : defs) {
    out += d.name + '\0' + d.kind + '\0' + d.signature + '\0' +
           (d.parent ? *d.parent : std::string("-")) + '\0' + d.node_type + '\0' +
           std::to_string(d.line) + ':' + std::to_string(d.col) + ':' + std::to_string(d.end_line) +
           '\n';
  }
  return out;
}

struct Language {
  std::shared_ptr<quillon::symbols::Grammar> grammar;
  Family family;
};

Language g_languages[4];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* names[] = {"python", "javascript", "typescript", "go"};
  const Family families[] = {Family::kPython, Family::kJsTs, Family::kJsTs, Family::kGo};
  for (int i = 0; i < 4; ++i)
    g_languages[i] = {quillon::symbols::testing::LoadGrammar(names[i]), families[i]};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string source(reinterpret_cast<const char*>(data), size);
  const uint32_t lines = static_cast<uint32_t>(std::count(source.begin(), source.end(), '\n')) + 1;
  // A short symbol taken from the input, so matches happen.
  const std::string symbol = quillon::DecodeUtf8Lossy(source.substr(0, size % 4 + 1));
  for (const Language& lang : g_languages) {
    if (!lang.grammar) continue;
    auto tree = lang.grammar->Parse(source);
    Check(tree.ok());
    const TSNode root = (*tree)->root();
    const auto defs = quillon::symbols::ExtractDefinitions(lang.family, root, source);
    std::string in_arena;
    Check(lang.grammar
              ->Visit(source,
                      [&](TSNode arena_root) {
                        in_arena = Flatten(
                            quillon::symbols::ExtractDefinitions(lang.family, arena_root, source));
                      })
              .ok());
    Check(in_arena == Flatten(defs));
    // What the index keeps reads back exactly.
    const quillon::symbols::PackedDefinitions packed(defs);
    Check(packed.size() == defs.size());
    for (size_t i = 0; i < defs.size(); ++i) {
      const auto& d = defs[i];
      Check(d.line >= 1 && d.line <= d.end_line && d.end_line <= lines);
      CheckText(d.name);
      CheckText(d.signature);
      const quillon::symbols::DefinitionView v = packed.View(i);
      Check(v.name == d.name && v.kind == d.kind && v.signature == d.signature &&
            v.node_type == d.node_type && v.line == d.line && v.col == d.col &&
            v.end_line == d.end_line && v.parent.has_value() == (d.parent != nullptr) &&
            (!d.parent || *v.parent == *d.parent));
    }
    const auto outline = quillon::symbols::BuildOutline(lang.family, root, source);
    for (const auto* list :
         {&outline.imports, &outline.classes, &outline.functions, &outline.variables}) {
      for (const auto& e : *list) {
        Check(e.line >= 1 && e.line <= lines);
        CheckText(e.text);
      }
    }
    std::vector<quillon::symbols::Reference> refs;
    quillon::symbols::WalkForReferences(root, symbol, source, size % 2 == 0, &refs);
    quillon::symbols::SourceLines quoted(source);
    for (const auto& r : refs) {
      Check(r.line >= 1 && r.line <= lines);
      CheckText(quoted.Text(r.line - 1));
    }
  }
  return 0;
}
