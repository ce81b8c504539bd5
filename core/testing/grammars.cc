// The grammar packages ship each grammar inside a tiny CPython extension
// whose only job is `language()`: PyInit creates the module from a static
// definition and `language()` wraps the grammar pointer in a capsule. Both
// need just two interpreter functions, defined here (the binary exports
// them), so the module can be run without an interpreter: PyInit hands us
// its definition, and its `language` entry hands us the pointer.
#include "core/testing/grammars.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// The stable-ABI layout of a module definition (abi3 wheels are built
// against exactly this).
struct ObjectHead {
  ssize_t refcnt;
  void* type;
};
struct ModuleDefBase {
  ObjectHead ob_base;
  void* m_init;
  ssize_t m_index;
  void* m_copy;
};
struct MethodDef {
  const char* ml_name;
  void* ml_meth;
  int ml_flags;
  const char* ml_doc;
};
struct ModuleDef {
  ModuleDefBase m_base;
  const char* m_name;
  const char* m_doc;
  ssize_t m_size;
  MethodDef* m_methods;
};

ModuleDef* g_last_def = nullptr;
char g_module_stand_in;

}  // namespace

extern "C" __attribute__((visibility("default"))) void* PyModule_Create2(void* def, int) {
  g_last_def = static_cast<ModuleDef*>(def);
  return &g_module_stand_in;
}

extern "C" __attribute__((visibility("default"))) void* PyCapsule_New(void* pointer, const char*,
                                                                      void*) {
  return pointer;
}

namespace quillon::symbols::testing {

std::string GrammarSite() {
  if (const char* site = std::getenv("QUILLON_GRAMMAR_SITE"); site != nullptr && *site != '\0')
    return site;
  std::string venv;
  if (const char* v = std::getenv("QUILLON_VENV"); v != nullptr && *v != '\0') {
    venv = v;
  } else {
    venv = QUILLON_DEFAULT_VENV;
  }
  return venv + "/lib/python3.12/site-packages";
}

std::shared_ptr<Grammar> LoadGrammar(std::string_view language, std::string* why) {
  static std::mutex mu;
  static std::map<std::string, std::pair<std::shared_ptr<Grammar>, std::string>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto [it, added] = cache.try_emplace(std::string(language));
  auto& [grammar, reason] = it->second;
  if (added) {
    const std::string package = language == "javascript"   ? "tree_sitter_javascript"
                                : language == "typescript" ? "tree_sitter_typescript"
                                : language == "go"         ? "tree_sitter_go"
                                                           : "tree_sitter_python";
    const char* entry = language == "typescript" ? "language_typescript" : "language";
    const std::string path = GrammarSite() + "/" + package + "/_binding.abi3.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* init = handle == nullptr ? nullptr : dlsym(handle, "PyInit__binding");
    if (init == nullptr) {
      reason =
          "cannot load " + path + ": " + (handle == nullptr ? dlerror() : "no PyInit__binding");
    } else {
      g_last_def = nullptr;
      reinterpret_cast<void* (*)()>(init)();
      const TSLanguage* lang = nullptr;
      for (MethodDef* m = g_last_def == nullptr ? nullptr : g_last_def->m_methods; m && m->ml_name;
           ++m) {
        if (std::strcmp(m->ml_name, entry) == 0) {
          lang = static_cast<const TSLanguage*>(
              reinterpret_cast<void* (*)(void*, void*)>(m->ml_meth)(nullptr, nullptr));
        }
      }
      auto made = Grammar::Create(lang);
      if (made.ok()) {
        grammar = *made;
      } else {
        reason = path + ": " + made.status().message();
      }
    }
  }
  if (why != nullptr) *why = reason;
  return grammar;
}

}  // namespace quillon::symbols::testing
