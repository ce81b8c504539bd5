// Safety contract: messages are read, never changed. Every text counted
// without the GIL is a str whose reference this file holds for the whole
// count, so its immutable buffer cannot go away; nothing else is touched
// without the GIL. Python errors (a message that is not a mapping, a value
// whose str() fails, a number where a text belongs) reach the caller as
// the same Python exceptions.
#include "bindings/history_trim/py_messages.h"

#include <string_view>
#include <utility>

#include "bindings/common/python_gate.h"
#include "core/trim/token_estimate.h"
#include "core/trim/transcript.h"

namespace quillon::trim_bind {
namespace {

// Texts at least this long (in code units, all of one call together) are
// counted with the GIL released; shorter ones are not worth the switch.
constexpr size_t kReleaseGilUnits = 1 << 16;

PyObject* Intern(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

trim::CharCounts CountStr(PyObject* s) {
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return trim::CountUcs1(PyUnicode_1BYTE_DATA(s), n);
    case PyUnicode_2BYTE_KIND:
      return trim::CountUcs2(PyUnicode_2BYTE_DATA(s), n);
    default:
      return trim::CountUcs4(PyUnicode_4BYTE_DATA(s), n);
  }
}

[[noreturn]] void NotText(py::handle value) {
  throw py::type_error(std::string("a text to estimate must be str, not ") +
                       Py_TYPE(value.ptr())->tp_name);
}

// Texts gathered under the GIL and counted after, each added to its
// message's total.
class TextTally {
 public:
  // Adds `text` (a value read as a text) to message `index`.
  void AddText(size_t index, py::handle text) {
    if (!Truthy(text)) return;
    if (!PyUnicode_Check(text.ptr())) NotText(text);
    units_ += static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    texts_.push_back({index, py::reinterpret_borrow<py::object>(text)});
  }
  void AddFlat(size_t index, uint64_t tokens) {
    if (totals_.size() <= index) totals_.resize(index + 1, 0);
    totals_[index] += tokens;
  }

  std::vector<uint64_t> Finish(size_t messages) {
    totals_.resize(messages, 0);
    std::vector<uint64_t> estimates(texts_.size());
    auto count = [&] {
      for (size_t i = 0; i < texts_.size(); ++i) {
        estimates[i] = trim::EstimateFromCounts(CountStr(texts_[i].second.ptr()));
      }
    };
    if (units_ >= kReleaseGilUnits) {
      glue::GilReleased release;
      count();
    } else {
      count();
    }
    for (size_t i = 0; i < texts_.size(); ++i) totals_[texts_[i].first] += estimates[i];
    return std::move(totals_);
  }

 private:
  std::vector<std::pair<size_t, py::object>> texts_;
  std::vector<uint64_t> totals_;
  size_t units_ = 0;
};

bool EqualsText(py::handle value, PyObject* text) {
  const int eq = PyObject_RichCompareBool(value.ptr(), text, Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

// The message's content as the estimate and the transcript read it: its
// `content`, or for a "tool" message its `tool_result` first; the empty
// text when absent. `role` is the message's role as read.
py::object EffectiveContent(py::handle msg, py::handle role) {
  py::object content = Get(msg, K().content);
  if (!Truthy(content)) content = py::str("");
  if (EqualsText(role, K().tool)) {
    py::object result = Get(msg, K().tool_result);
    if (Truthy(result)) return result;
    py::object plain = Get(msg, K().content);
    return Truthy(plain) ? plain : py::str("");
  }
  return content;
}

void TallyMessage(TextTally& tally, size_t index, py::handle msg) {
  const py::object role = Get(msg, K().role);
  const py::object content = EffectiveContent(msg, role);
  if (PyList_Check(content.ptr())) {
    for (py::handle part : content) {
      if (PyDict_Check(part.ptr())) {
        if (EqualsText(Get(part, K().type), K().text)) {
          tally.AddText(index, Get(part, K().text, py::str("")));
        } else {
          tally.AddFlat(index, trim::kNonTextPartTokens);
        }
      } else if (PyUnicode_Check(part.ptr())) {
        tally.AddText(index, part);
      }
    }
  } else if (PyUnicode_Check(content.ptr())) {
    tally.AddText(index, content);
  }
  tally.AddFlat(index, trim::kPerMessageTokens);
}

// str(value) as UTF-8.
std::string TextForm(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return glue::Utf8KeepingSurrogates(value);
  return glue::Utf8KeepingSurrogates(py::str(value));
}

// A list content in text form: its parts joined by single blanks, a
// mapping part by its "text" entry.
py::str JoinParts(py::handle parts) {
  py::list rendered;
  for (py::handle part : parts) {
    if (PyDict_Check(part.ptr())) {
      rendered.append(py::str(Get(part, K().text, py::str(""))));
    } else {
      rendered.append(py::str(part));
    }
  }
  return py::str(py::str(" ").attr("join")(rendered));
}

}  // namespace

bool Truthy(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

const Keys& K() {
  static const Keys keys{Intern("role"),        Intern("content"),  Intern("tool_result"),
                         Intern("type"),        Intern("text"),     Intern("timestamp"),
                         Intern("messages"),    Intern("cut_time"), Intern("created_at"),
                         Intern("max_context"), Intern("tool")};
  return keys;
}

py::object Get(py::handle mapping, PyObject* key, py::handle fallback) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
    if (v == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_borrow<py::object>(v);
  }
  return mapping.attr("get")(py::handle(key), fallback);
}

uint64_t EstimateText(py::handle text) {
  TextTally tally;
  tally.AddText(0, text);
  return tally.Finish(1)[0];
}

std::vector<uint64_t> EstimatePerMessage(py::handle messages) {
  TextTally tally;
  size_t count = 0;
  for (py::handle msg : messages) TallyMessage(tally, count++, msg);
  return tally.Finish(count);
}

py::str MessagesToText(py::handle messages) {
  std::vector<trim::TranscriptEntry> entries;
  const py::str unknown_role("?");
  for (py::handle msg : messages) {
    py::object role = Get(msg, K().role, unknown_role);
    py::object content = EffectiveContent(msg, role);
    if (EqualsText(role, K().tool)) role = py::str("tool_result");
    py::str text = PyList_Check(content.ptr())      ? JoinParts(content)
                   : PyUnicode_Check(content.ptr()) ? py::reinterpret_borrow<py::str>(content)
                                                    : py::str(content);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length == 0) continue;
    if (length > static_cast<Py_ssize_t>(trim::kContentLimit)) {
      // Only the part that can show is converted; one character more keeps
      // the cut visible to the core.
      PyObject* head = PyUnicode_Substring(text.ptr(), 0, trim::kContentLimit + 1);
      if (head == nullptr) throw py::error_already_set();
      text = py::reinterpret_steal<py::str>(head);
    }
    entries.push_back({TextForm(role), glue::Utf8KeepingSurrogates(text)});
  }
  return glue::StrKeepingSurrogates(trim::BuildTranscript(entries));
}

py::str SimpleExtract(py::handle messages) {
  if (!Truthy(messages)) return py::str("");
  const Py_ssize_t n = PyObject_Length(messages.ptr());
  if (n < 0) throw py::error_already_set();
  py::list picked;
  for (size_t i : trim::ExtractPositions(static_cast<size_t>(n))) {
    PyObject* item = PySequence_GetItem(messages.ptr(), static_cast<Py_ssize_t>(i));
    if (item == nullptr) throw py::error_already_set();
    picked.append(py::reinterpret_steal<py::object>(item));
  }
  return MessagesToText(picked);
}

}  // namespace quillon::trim_bind
