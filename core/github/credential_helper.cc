#include "core/github/credential_helper.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/base/shell_split.h"

namespace quillon::github {
namespace {

std::string ForwardSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

std::string HelperCommand(std::string_view interpreter, std::string_view target) {
  const std::string python = ShellQuote(ForwardSlashes(interpreter));
  const std::string script = ShellQuote(ForwardSlashes(target));
  // git runs the text after "!" through its shell with the operation
  // appended: "<command> get". A function takes the operation as "$@".
  return "!f() { test -x " + python + " && test -f " + script + " || exit 0; exec " + python + " " +
         script + " \"$@\"; }; f";
}

namespace {

// `text` cut after each line feed; the last line may have none.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

std::string Joined(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out.append(lines[i]);
  return out;
}

// `bytes` as an awk string (a -v assignment undoes these escapes).
std::string AwkEscaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The file's lines (`z` is 0 when the file does not end in a line feed,
// which awk cannot tell), written again with the text `o` after the `k`-th
// line `a` (or at the start when `a` is empty) replaced by `r`, or `r` put
// there; exit 1 when `r` is there already: anywhere between that line and
// the line `b` that followed it (where newer commands, run first, put back
// lines around it: run a second time, the file holds them all), 2 when the
// place is gone or `o` changed. Each step is linear in
// the file's lines (a string grown line by line would copy it over and
// over). No NUL byte is kept, and neither a git configuration nor a
// credential store holds one. `o` and `r` come in pieces after the file
// (the first `no` of them `o`'s), with only '%', CR and LF written as
// "%25", "%0D" and "%0A" (each command stays one line of the file, and
// three substitutions undo it in linear time): the kernel refuses a
// program any one argument past 128 KiB, and a run of removed lines may be
// longer.
constexpr char kAwkProgram[] =
    "function D(x){gsub(/%0A/,\"\\n\",x);gsub(/%0D/,\"\\r\",x);gsub(/%25/,\"%\",x);return x}"
    "BEGIN{o=\"\";r=\"\";for(i=2;i<ARGC;i++){if(i<2+no)o=o ARGV[i];else r=r ARGV[i];"
    "ARGV[i]=\"\"}o=D(o);r=D(r)}"
    "function T(i){return i<n||z?L[i] \"\\n\":L[i]}"
    "function J(f,m,  s,i){s=\"\";for(i=f;i<f+m&&i<=n;i++)s=s T(i);return s}"
    "function N(x,  m,t){t=x!=\"\"&&substr(x,length(x))!=\"\\n\";m=gsub(/\\n/,\"\",x);return m+t}"
    "{L[++n]=$0}"
    "function S(x,  c,i){c=split(x,R,\"\\n\");for(i=1;i<c;i++)R[i]=R[i] \"\\n\";"
    "if(R[c]==\"\")c--;return c}"
    "END{e=\"cat 1>&2\";p=0;d=0;"
    "if(a!=\"\"){q=0;for(i=1;i<=n&&!p;i++)if(T(i)==a&&++q==k)p=i;"
    "if(!p){print \"not restored: the line it stood after is gone from \" FILENAME|e;exit 2}}"
    "if(r!=\"\"){j=n+1;if(b!=\"\")for(i=p+1;i<=n;i++)if(T(i)==b){j=i;break}"
    "m=S(r);for(i=p+1;i+m<=j;i++)if(T(i)==R[1]){for(t=2;t<=m&&T(i+t-1)==R[t];t++);"
    "if(t>m)exit 1}}"
    "if(o!=\"\"&&J(p+1,N(o))==o)d=N(o);"
    "else if(r==\"\")exit 1;"
    "else if(o!=\"\"){print \"not restored: the line it replaced changed in \" FILENAME|e;exit 2}"
    "for(i=1;i<=p;i++)printf \"%s\",T(i);printf \"%s\",r;"
    "for(i=p+1+d;i<=n;i++)printf \"%s\",T(i)}";

// The bytes of each argument that carries a piece of a run: well below
// the kernel's 128 KiB for one argument.
constexpr size_t kPieceBytes = 64 * 1024;

// `text` with '%', CR and LF as "%25", "%0D" and "%0A", as shell words of
// at most kPieceBytes each (none when empty).
std::string Pieces(std::string_view raw, size_t* count) {
  std::string encoded;
  for (const char c : raw) {
    if (c == '%') {
      encoded += "%25";
    } else if (c == '\r') {
      encoded += "%0D";
    } else if (c == '\n') {
      encoded += "%0A";
    } else {
      encoded.push_back(c);
    }
  }
  std::string_view text = encoded;
  std::string words;
  for (*count = 0; !text.empty(); ++*count) {
    const size_t take = std::min(text.size(), kPieceBytes);
    words += " " + ShellQuote(text.substr(0, take));
    text.remove_prefix(take);
  }
  return words;
}

std::string RestoreCommand(std::string_view path, std::string_view anchor, size_t count,
                           std::string_view next, std::string_view now, std::string_view was) {
  size_t now_pieces = 0;
  size_t was_pieces = 0;
  const std::string pieces = Pieces(now, &now_pieces) + Pieces(was, &was_pieces);
  return "(umask 077; f=" + ShellQuote(path) +
         "; t=\"$f.quillon-restore\"; z=1; [ -z \"$(tail -c 1 \"$f\" 2>/dev/null)\" ] || z=0; "
         "LC_ALL=C awk -v z=\"$z\" -v " +
         ShellQuote("a=" + AwkEscaped(anchor)) + " -v k=" + std::to_string(count) + " -v " +
         ShellQuote("b=" + AwkEscaped(next)) + " -v no=" + std::to_string(now_pieces) + " '" +
         kAwkProgram + "' \"$f\"" + pieces +
         " > \"$t\"; s=$?; if [ \"$s\" = 0 ]; then cat \"$t\" > \"$f\" && rm -f \"$t\"; "
         "else rm -f \"$t\"; [ \"$s\" = 1 ] || exit \"$s\"; fi)\n";
}

}  // namespace

std::string RestoreEdit(std::string_view path, std::string_view before, std::string_view after) {
  const std::vector<std::string_view> old_lines = Lines(before);
  const std::vector<std::string_view> new_lines = Lines(after);
  // Where each line of `before` stands, to find the next one equal to a
  // line of `after` in logarithmic time (a file of many lines stays linear).
  std::map<std::string_view, std::vector<size_t>> places;
  for (size_t i = 0; i < old_lines.size(); ++i) places[old_lines[i]].push_back(i);
  std::map<std::string_view, size_t> seen;  // lines of `after` met so far, by text
  std::vector<std::string> commands;
  size_t i = 0;
  size_t j = 0;
  while (i < old_lines.size() || j < new_lines.size()) {
    if (i < old_lines.size() && j < new_lines.size() && old_lines[i] == new_lines[j]) {
      ++seen[new_lines[j]];
      ++i;
      ++j;
      continue;
    }
    const size_t old_from = i;
    const size_t new_from = j;
    while (true) {
      if (i < old_lines.size() && j < new_lines.size() && old_lines[i] == new_lines[j]) break;
      if (j == new_lines.size()) {
        i = old_lines.size();
        break;
      }
      if (i == old_lines.size()) {
        j = new_lines.size();
        break;
      }
      const auto found = places.find(new_lines[j]);
      const std::vector<size_t>* at = found == places.end() ? nullptr : &found->second;
      const auto next =
          at ? std::lower_bound(at->begin(), at->end(), i) : std::vector<size_t>::const_iterator();
      if (at && next != at->end()) {
        i = *next;  // the lines before it were removed
      } else {
        ++j;  // a line the edit wrote
      }
    }
    const std::string_view anchor = new_from == 0 ? std::string_view() : new_lines[new_from - 1];
    const size_t count = new_from == 0 ? 0 : seen[anchor];
    for (size_t n = new_from; n < j; ++n) ++seen[new_lines[n]];
    const std::string_view next = j < new_lines.size() ? new_lines[j] : std::string_view();
    commands.push_back(RestoreCommand(path, anchor, count, next, Joined(new_lines, new_from, j),
                                      Joined(old_lines, old_from, i)));
  }
  std::string out;
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) out += *it;
  return out;
}

}  // namespace quillon::github
