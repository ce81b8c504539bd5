#include "core/venv/package_parsers.h"

#include "core/base/decode.h"
#include "core/base/strings.h"

namespace quillon::venv {
namespace {

// What an entry {"name": ..., "version": ...} weighs beyond its version.
size_t NamedWeight(const std::string& name) { return 2 * kJsonValueWeight + name.size(); }

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// A UTF-8 check of a stream fed in pieces.
class Utf8Check {
 public:
  // False once the stream is known not to be UTF-8.
  bool Take(std::string_view piece) {
    pieces_.Take(piece, &whole_);
    valid_ = valid_ && IsValidUtf8(whole_);
    return valid_;
  }
  bool Finish() {
    pieces_.Finish(&whole_);
    return valid_ && whole_.empty();
  }

 private:
  Utf8Pieces pieces_;
  std::string whole_;
  bool valid_ = true;
};

// The lossy decoding of a stream fed in pieces (undecodable bytes as
// U+FFFD), as a whole decoding would give it.
class LossyText {
 public:
  const std::string& Take(std::string_view piece) {
    pieces_.Take(piece, &whole_);
    text_.clear();
    AppendUtf8Lossy(whole_, &text_);
    return text_;
  }
  const std::string& Finish() {
    pieces_.Finish(&whole_);
    text_.clear();
    AppendUtf8Lossy(whole_, &text_);
    return text_;
  }

 private:
  Utf8Pieces pieces_;
  std::string whole_;
  std::string text_;
};

// pip: a top-level array whose object items with a text name are entries.
class PipList final : public PieceReader, JsonStreamHandler {
 public:
  explicit PipList(bool from_bracket)
      : from_bracket_(from_bracket), reader_(this, kJsonDepthLimit, kPackageEntryBytes) {}

  bool Feed(std::string_view piece) override { return FeedText(text_.Take(piece)); }

  std::optional<PackageList> Finish() override {
    if (!FeedText(text_.Finish()) || !seen_bracket_ || !reader_.Finish()) return std::nullopt;
    return std::move(list_);
  }
  std::optional<PackageList> Cut() override {
    if (!seen_bracket_ || reader_.failed()) return std::nullopt;
    list_.truncated = true;
    return std::move(list_);
  }

  bool Full() const override { return list_.full() && list_.truncated; }

 private:
  bool FeedText(std::string_view text) {
    if (!seen_bracket_ && from_bracket_) {
      const size_t at = text.find('[');
      if (at == std::string_view::npos) return true;
      text.remove_prefix(at);
    }
    if (!text.empty()) seen_bracket_ = true;
    return reader_.Feed(text);
  }

  bool Open(bool array) override {
    const size_t depth = reader_.depth();  // already counts this one
    if (depth == 1) return array;          // the listing must be an array
    if (depth == 2) item_.emplace(kPackageEntryBytes);
    if (item_) item_->Open(array);
    return true;
  }
  bool Close() override {
    if (item_) {
      item_->Close();
      if (item_->complete()) EndItem();
    }
    return true;
  }
  bool Key(std::string&& name, bool cut) override {
    if (item_) item_->Key(std::move(name), cut);
    return true;
  }
  bool Scalar(JsonValue&& value, bool cut) override {
    if (reader_.depth() == 0) return false;  // the listing must be an array
    if (item_) {
      item_->Scalar(std::move(value), cut);
      if (item_->complete()) EndItem();
    }
    return true;  // a scalar item is no package: passed over
  }

  void EndItem() {
    JsonValueBuilder item = std::move(*item_);
    item_.reset();
    if (item.over()) {
      list_.truncated = true;
      return;
    }
    Json& value = item.value();
    if (!value.is_object()) return;
    const auto name = value.find("name");
    if (name == value.end() || !name->is_string()) return;
    list_.Add(std::move(value), item.weight());
  }

  bool from_bracket_;
  bool seen_bracket_ = false;
  LossyText text_;
  JsonStreamReader reader_;
  std::optional<JsonValueBuilder> item_;
  PackageList list_;
};

// `go list -m all`, field by field: only the first two fields of a line
// are kept, each within the entry budget.
class GoModules final : public PieceReader {
 public:
  bool Feed(std::string_view piece) override {
    if (!utf8_.Take(piece)) return false;
    for (const char c : piece) {
      if (IsLineEnd(c)) {
        EndLine();
      } else if (text::IsPythonSpace(c)) {
        in_field_ = false;
      } else {
        if (!in_field_) {
          in_field_ = true;
          ++fields_;
        }
        if (fields_ <= 2) {
          std::string& field = fields_ == 1 ? name_ : version_;
          if (field.size() < kPackageEntryBytes) {
            field.push_back(c);
          } else {
            too_long_ = true;
          }
        }
      }
    }
    return true;
  }

  std::optional<PackageList> Finish() override {
    if (!utf8_.Finish()) return std::nullopt;
    EndLine();
    return std::move(list_);
  }
  // The line being read is left out: it was cut.
  std::optional<PackageList> Cut() override {
    list_.truncated = true;
    return std::move(list_);
  }

  bool Full() const override { return list_.full() && list_.truncated; }

 private:
  void EndLine() {
    if (fields_ > 0) {
      std::string version = fields_ > 1 ? std::move(version_) : std::string("unknown");
      const size_t weight = NamedWeight(name_) + kJsonValueWeight + version.size();
      if (too_long_ || weight > kPackageEntryBytes) {
        list_.truncated = true;
      } else {
        list_.Add(Json{{"name", std::move(name_)}, {"version", std::move(version)}}, weight);
      }
    }
    name_.clear();
    version_.clear();
    fields_ = 0;
    in_field_ = false;
    too_long_ = false;
  }

  Utf8Check utf8_;
  std::string name_, version_;
  size_t fields_ = 0;
  bool in_field_ = false;
  bool too_long_ = false;
  PackageList list_;
};

// Cargo.toml, a line at a time (a line is held only while it is read; the
// file itself is bounded by the project-file budget).
class CargoDependencies final : public PieceReader {
 public:
  bool Feed(std::string_view piece) override {
    if (!utf8_.Take(piece)) return false;
    while (!piece.empty()) {
      size_t end = 0;
      while (end < piece.size() && !IsLineEnd(piece[end])) ++end;
      line_.append(piece.substr(0, end));
      if (end == piece.size()) break;
      EndLine();
      piece.remove_prefix(end + 1);
    }
    return true;
  }

  std::optional<PackageList> Finish() override {
    if (!utf8_.Finish()) return std::nullopt;
    EndLine();
    return std::move(list_);
  }

 private:
  void EndLine() {
    const std::string_view stripped = text::StripPythonSpace(line_);
    if (stripped == "[dependencies]") {
      in_deps_ = true;
    } else if (!stripped.empty() && stripped.front() == '[') {
      in_deps_ = false;
    } else if (const size_t eq = stripped.find('='); in_deps_ && eq != std::string_view::npos) {
      std::string_view version = text::StripPythonSpace(stripped.substr(eq + 1));
      while (!version.empty() && version.front() == '"') version.remove_prefix(1);
      while (!version.empty() && version.back() == '"') version.remove_suffix(1);
      std::string name(text::StripPythonSpace(stripped.substr(0, eq)));
      const size_t weight = NamedWeight(name) + kJsonValueWeight + version.size();
      if (weight > kPackageEntryBytes) {
        list_.truncated = true;
      } else {
        list_.Add(Json{{"name", std::move(name)}, {"version", std::string(version)}}, weight);
      }
    }
    line_.clear();
  }

  Utf8Check utf8_;
  std::string line_;
  bool in_deps_ = false;
  PackageList list_;
};

// The members of one object, each a named entry whose version a builder
// reads (npm's "dependencies", package.json's sections).
class NamedSection {
 public:
  // The member `name`'s value begins (its Open or Scalar follows); a name
  // cut for its length weighs past any budget.
  void Begin(std::string&& name, bool cut) {
    name_ = std::move(name);
    version_.emplace(cut ? 0 : kPackageEntryBytes);
  }
  JsonValueBuilder* version() { return version_ ? &*version_ : nullptr; }
  // After each event given to version(): a value read to its end is listed.
  void EndIfComplete() {
    if (!version_ || !version_->complete()) return;
    JsonValueBuilder version = std::move(*version_);
    version_.reset();
    if (version.over()) {
      list.truncated = true;
      return;
    }
    list.AddNamed(std::move(name_), std::move(version.value()), version.weight());
  }
  void Reset() {
    list = PackageList();
    version_.reset();
  }

  PackageList list;

 private:
  std::string name_;
  std::optional<JsonValueBuilder> version_;
};

// npm list: {"dependencies": {"<name>": {"version": ...}, ...}, ...}.
class NpmList final : public PieceReader, JsonStreamHandler {
 public:
  NpmList() : reader_(this, kJsonDepthLimit, kPackageEntryBytes) {}

  bool Feed(std::string_view piece) override { return reader_.Feed(text_.Take(piece)); }

  std::optional<PackageList> Finish() override {
    if (!reader_.Feed(text_.Finish()) || !reader_.Finish() || bad_) return std::nullopt;
    if (!has_deps_ && has_error_) return std::nullopt;  // npm's error report
    return std::move(deps_.list);
  }
  std::optional<PackageList> Cut() override {
    if (reader_.failed() || bad_ || !has_deps_) return std::nullopt;
    deps_.list.truncated = true;
    return std::move(deps_.list);
  }

  bool Full() const override { return deps_.list.full() && deps_.list.truncated; }

 private:
  // Depths as the reader counts them after an Open: 1 the document, 2 the
  // dependencies object, 3 one dependency, 4 and deeper its members.
  bool Open(bool array) override {
    const size_t depth = reader_.depth();
    if (depth == 1) return !array;
    if (depth == 2) {
      if (key_ == "dependencies") {
        if (array) return Bad();
        in_deps_ = true;
        has_deps_ = true;
        bad_ = false;
        deps_.Reset();
      }
      return true;
    }
    if (!in_deps_) return true;
    if (depth == 3) {
      if (array) return Bad();  // npm always gives objects
      dep_name_ = std::move(key_);
      version_.reset();
      return true;
    }
    if (depth == 4 && key_ == "version") version_.emplace(kPackageEntryBytes);
    if (version_ && !version_->complete()) version_->Open(array);
    return true;
  }
  bool Close() override {
    const size_t depth = reader_.depth() + 1;  // the one closing
    if (!in_deps_) return true;
    if (depth == 2) {
      in_deps_ = false;
    } else if (depth == 3) {
      EndDependency();
    } else if (version_ && !version_->complete()) {
      version_->Close();
    }
    return true;
  }
  bool Key(std::string&& name, bool cut) override {
    const size_t depth = reader_.depth();
    if (version_ && !version_->complete() && depth > 3) {
      version_->Key(std::move(name), cut);
    } else {
      key_ = cut ? std::string() : std::move(name);
      if (depth == 1 && key_ == "error") has_error_ = true;
      if (depth == 3 && key_ == "version") version_.reset();
      if (depth == 2 && in_deps_ && cut) dep_cut_ = true;
    }
    return true;
  }
  bool Scalar(JsonValue&& value, bool cut) override {
    const size_t depth = reader_.depth();
    if (depth == 0) return false;  // the listing must be an object
    if (depth == 1 && key_ == "dependencies") {
      bad_ = true;  // null or a text where an object belongs
      has_deps_ = true;
      deps_.Reset();
    } else if (in_deps_ && depth == 2) {
      return Bad();
    } else if (in_deps_ && depth == 3 && key_ == "version") {
      version_.emplace(kPackageEntryBytes);
      version_->Scalar(std::move(value), cut);
    } else if (version_ && !version_->complete()) {
      version_->Scalar(std::move(value), cut);
    }
    return true;
  }

  void EndDependency() {
    if (dep_cut_) {
      dep_cut_ = false;
      deps_.list.truncated = true;
      return;
    }
    if (!version_) {
      deps_.list.AddNamed(std::move(dep_name_), Json("unknown"), kJsonValueWeight + 7);
      return;
    }
    if (version_->over()) {
      deps_.list.truncated = true;
    } else {
      deps_.list.AddNamed(std::move(dep_name_), std::move(version_->value()), version_->weight());
    }
    version_.reset();
  }
  bool Bad() {
    bad_ = true;
    return false;
  }

  LossyText text_;
  JsonStreamReader reader_;
  std::string key_;
  std::string dep_name_;
  bool in_deps_ = false, has_deps_ = false, has_error_ = false, bad_ = false, dep_cut_ = false;
  std::optional<JsonValueBuilder> version_;
  NamedSection deps_;
};

// package.json: the members of "dependencies", then of "devDependencies".
class PackageManifest final : public PieceReader, JsonStreamHandler {
 public:
  PackageManifest() : reader_(this, kJsonDepthLimit, kPackageEntryBytes) {}

  bool Feed(std::string_view piece) override { return reader_.Feed(piece); }

  std::optional<PackageList> Finish() override {
    if (!reader_.Finish() || bad_) return std::nullopt;
    PackageList out = std::move(sections_[0].list);
    PackageList& dev = sections_[1].list;
    out.truncated = out.truncated || dev.truncated;
    // Each section kept its own budget's worth; together they keep one.
    for (Json& entry : dev.entries) {
      const std::string& name = entry["name"].get_ref<const std::string&>();
      const size_t weight = NamedWeight(name) + Weight(entry["version"]);
      out.Add(std::move(entry), weight);
    }
    return out;
  }

 private:
  static size_t Weight(const Json& value) {
    size_t weight = kJsonValueWeight;
    if (value.is_string()) weight += value.get_ref<const std::string&>().size();
    if (value.is_object()) {
      for (const auto& [k, v] : value.items()) weight += k.size() + Weight(v);
    } else if (value.is_array()) {
      for (const Json& v : value) weight += Weight(v);
    }
    return weight;
  }

  // Depths after an Open: 1 the document, 2 a section, 3 and deeper a
  // version's own containers.
  bool Open(bool array) override {
    const size_t depth = reader_.depth();
    if (depth == 1) return !array;
    if (depth == 2) {
      section_ = SectionOf(key_);
      if (section_ && array) return Bad();
      if (section_) {
        sections_[*section_ - 1].Reset();
        if (bad_section_ == section_) bad_ = false, bad_section_ = 0;
      }
      return true;
    }
    if (!section_) return true;
    NamedSection& s = sections_[*section_ - 1];
    if (depth == 3) s.Begin(std::move(key_), key_cut_);
    if (JsonValueBuilder* v = s.version()) v->Open(array);
    return true;
  }
  bool Close() override {
    const size_t depth = reader_.depth() + 1;
    if (!section_) return true;
    if (depth == 2) {
      section_.reset();
      return true;
    }
    NamedSection& s = sections_[*section_ - 1];
    if (JsonValueBuilder* v = s.version()) v->Close();
    s.EndIfComplete();
    return true;
  }
  bool Key(std::string&& name, bool cut) override {
    const size_t depth = reader_.depth();
    if (section_ && depth > 2) {
      if (JsonValueBuilder* v = sections_[*section_ - 1].version()) v->Key(std::move(name), cut);
      return true;
    }
    // A cut name is listed as over the budget: its version builder is
    // dropped at once.
    key_ = std::move(name);
    key_cut_ = cut;
    return true;
  }
  bool Scalar(JsonValue&& value, bool cut) override {
    const size_t depth = reader_.depth();
    if (depth == 0) return false;  // the manifest must be an object
    if (depth == 1) {
      if (std::optional<int> s = SectionOf(key_)) {
        // A section that is no object: the manifest is of no use, unless
        // the same name comes again with an object.
        bad_ = true;
        bad_section_ = *s;
        sections_[*s - 1].Reset();
      }
      return true;
    }
    if (!section_) return true;
    NamedSection& s = sections_[*section_ - 1];
    if (depth == 2) s.Begin(std::move(key_), key_cut_);
    if (JsonValueBuilder* v = s.version()) v->Scalar(std::move(value), cut);
    s.EndIfComplete();
    return true;
  }

  static std::optional<int> SectionOf(const std::string& key) {
    if (key == "dependencies") return 1;
    if (key == "devDependencies") return 2;
    return std::nullopt;
  }
  bool Bad() {
    bad_ = true;
    return false;
  }

  JsonStreamReader reader_;
  std::string key_;
  bool key_cut_ = false;
  std::optional<int> section_;
  int bad_section_ = 0;
  bool bad_ = false;
  NamedSection sections_[2];
};

}  // namespace

void PackageList::Add(Json&& entry, size_t entry_weight) {
  if (full() || entry_weight > kPackageListBytes - weight) {
    truncated = true;
    return;
  }
  weight += entry_weight;
  entries.push_back(std::move(entry));
}

void PackageList::AddNamed(std::string&& name, Json&& version, size_t version_weight) {
  if (const auto it = by_name_.find(name); it != by_name_.end()) {
    entries[it->second]["version"] = std::move(version);
    weight += std::min(version_weight, kPackageListBytes - weight);
    return;
  }
  const size_t entry_weight = NamedWeight(name) + version_weight;
  const size_t before = entries.size();
  Add(Json{{"name", name}, {"version", std::move(version)}}, entry_weight);
  if (entries.size() > before) by_name_.emplace(std::move(name), before);
}

std::unique_ptr<PieceReader> PipListReader(bool from_bracket) {
  return std::make_unique<PipList>(from_bracket);
}
std::unique_ptr<PieceReader> GoModulesReader() { return std::make_unique<GoModules>(); }
std::unique_ptr<PieceReader> CargoDependenciesReader() {
  return std::make_unique<CargoDependencies>();
}
std::unique_ptr<PieceReader> NpmListReader() { return std::make_unique<NpmList>(); }
std::unique_ptr<PieceReader> PackageManifestReader() { return std::make_unique<PackageManifest>(); }

std::optional<PackageList> ReadWhole(PieceReader& reader, std::string_view text) {
  reader.Feed(text);
  return reader.Finish();
}

bool IsValidUtf8(std::string_view bytes) {
  if (AsciiPrefix(bytes) == bytes.size()) return true;
  return DecodeUtf8Lossy(bytes) == bytes;
}

}  // namespace quillon::venv
