// Test and fuzz support: the grammars of the venv's tree-sitter packages,
// loaded from their extension modules without an interpreter. Risks: a
// missing venv, a module of another layout. Guarantees: every failure is a
// null result with a reason (tests skip on it), never a crash at load.
#ifndef QUILLON_CORE_TESTING_GRAMMARS_H_
#define QUILLON_CORE_TESTING_GRAMMARS_H_

#include <tree_sitter/api.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/symbols/ts_runtime.h"

namespace quillon::symbols::testing {

// The site-packages folder searched: $QUILLON_GRAMMAR_SITE, else the venv
// of $QUILLON_VENV, else the source tree's .venv.
std::string GrammarSite();

// The grammar of "python", "javascript", "typescript" or "go"; null (and
// *why set) when its package cannot be loaded. Loaded once per process.
std::shared_ptr<Grammar> LoadGrammar(std::string_view language, std::string* why = nullptr);

}  // namespace quillon::symbols::testing

#endif  // QUILLON_CORE_TESTING_GRAMMARS_H_
