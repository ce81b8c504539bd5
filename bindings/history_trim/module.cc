// routes.history_trim: the library the host chat module calls to keep a
// long conversation within the model's context. Loading it only defines its
// nine functions; it imports nothing of the host's until a summary is
// written, and keeps no state.
//
// Safety contract: the conversation handed in is only read until the very
// end of a compression, where its `messages` and `cut_time` are replaced in
// one go; every early return and every error before that leaves it as it
// was. The one call into the host (the model) runs under a guard that turns
// any ordinary exception into the mechanical extract; interruptions
// (KeyboardInterrupt, SystemExit) pass through. No C++ exception escapes
// (pybind11 converts them), no Python object is touched without the GIL.
#include <pybind11/pybind11.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/history_trim/py_messages.h"
#include "core/trim/history_cut.h"
#include "core/trim/timestamp.h"
#include "core/trim/token_estimate.h"

namespace quillon::trim_bind {
namespace {

constexpr const char* kSummaryHeading = "[上下文压缩摘要] ";
constexpr const char* kSummaryNotice =
    "\n\n注意：因上下文过多，已启用压缩，以上历史记录为压缩内容，如需查找更多会话历史，请使用search"
    "_session工具查找";
constexpr const char* kSummarizerPrompt =
    "You are a conversation summarizer. Compress the following conversation history into a summary "
    "of no more than 2000 Chinese characters. Preserve key details: user requests/tasks, "
    "decisions, "
    "tool usage results, file paths, commands, and errors with their resolutions. Omit greetings "
    "and "
    "repetitive content. Output ONLY the summary.";
constexpr long kSummaryMaxTokens = 2048;
constexpr int64_t kMicrosPerSecond = 1'000'000;
// Any shift beyond this leaves years 1..9999 whatever the start.
constexpr int64_t kMaxShiftDays = 3'700'000;

// The date-time value of a parsed stamp, with the runtime's own UTC for a
// zero offset.
py::object ToPyDateTime(const trim::DateTime& dt) {
  py::module_ datetime = py::module_::import("datetime");
  py::object tz = py::none();
  if (dt.offset) {
    if (dt.offset->TotalMicros() == 0) {
      tz = datetime.attr("timezone").attr("utc");
    } else {
      tz = datetime.attr("timezone")(
          datetime.attr("timedelta")(py::arg("microseconds") = dt.offset->TotalMicros()));
    }
  }
  return datetime.attr("datetime")(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
                                   dt.microsecond, tz);
}

py::object ParseTs(py::object ts) {
  try {
    if (!PyUnicode_Check(ts.ptr()) || PyUnicode_GET_LENGTH(ts.ptr()) == 0) return py::none();
    const std::optional<trim::DateTime> dt = trim::ParseTimestamp(glue::Utf8KeepingSurrogates(ts));
    if (!dt) return py::none();
    return ToPyDateTime(*dt);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

// `secs` seconds in microseconds, read the way the runtime's time delta
// reads them (int or float, the float rounded half to even); an
// OverflowError when no date could survive the shift.
int64_t ShiftMicros(py::handle secs) {
  py::module_ datetime = py::module_::import("datetime");
  const py::object delta = datetime.attr("timedelta")(py::arg("seconds") = secs);
  const long long days = delta.attr("days").cast<long long>();
  if (days > kMaxShiftDays || days < -kMaxShiftDays) {
    PyErr_SetString(PyExc_OverflowError, "date value out of range");
    throw py::error_already_set();
  }
  return days * 86'400 * kMicrosPerSecond +
         delta.attr("seconds").cast<long long>() * kMicrosPerSecond +
         delta.attr("microseconds").cast<long long>();
}

[[noreturn]] void RaiseOverflowError(const Status& status) {
  PyErr_SetString(PyExc_OverflowError, status.message().c_str());
  throw py::error_already_set();
}

py::object AddSecondsRfc3339(py::object ts, py::object secs) {
  if (!PyUnicode_Check(ts.ptr()) || PyUnicode_GET_LENGTH(ts.ptr()) == 0) return ts;
  const std::string text = glue::Utf8KeepingSurrogates(ts);
  if (!trim::ParseTimestamp(text)) return ts;
  const int64_t shift = ShiftMicros(secs);
  Result<std::optional<std::string>> moved =
      trim::AddMicrosUtc(text, shift, trim::SystemLocalZone());
  if (!moved.ok()) RaiseOverflowError(moved.status());
  return glue::StrKeepingSurrogates(**moved);
}

py::str NowUtc() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Result<std::string> text =
      trim::FormatUnixMicros(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  if (!text.ok()) RaiseOverflowError(text.status());
  return glue::StrKeepingSurrogates(*text);
}

py::object GetConvCutTime(py::object conv) {
  py::object cut = Get(conv, K().cut_time);
  if (Truthy(cut)) return cut;
  py::object created = Get(conv, K().created_at);
  if (Truthy(created)) return created;
  for (py::handle msg : Get(conv, K().messages, py::list())) {
    py::object ts = Get(msg, K().timestamp);
    if (Truthy(ts)) return ts;
  }
  return NowUtc();
}

// The TypeError of comparing two values that are not both texts, worded
// as the runtime words it.
[[noreturn]] void RaiseNotComparable(py::handle a, py::handle b) {
  PyErr_Format(PyExc_TypeError, "'>=' not supported between instances of '%.100s' and '%.100s'",
               Py_TYPE(a.ptr())->tp_name, Py_TYPE(b.ptr())->tp_name);
  throw py::error_already_set();
}

// A present message stamp, checked to be comparable with the cut.
trim::Stamp StampOf(py::handle ts, py::handle cut) {
  if (!PyUnicode_Check(ts.ptr()) || !PyUnicode_Check(cut.ptr())) RaiseNotComparable(ts, cut);
  return trim::MakeStamp(glue::Utf8KeepingSurrogates(ts), trim::SystemLocalZone());
}

py::list MsgsFromCutTime(py::object conv) {
  const py::object cut = Get(conv, K().cut_time);
  const py::object msgs = Get(conv, K().messages, py::list());
  if (!Truthy(cut)) {
    PyObject* all = PySequence_List(msgs.ptr());
    if (all == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(all);
  }
  py::list active;
  std::optional<trim::Stamp> cut_stamp;
  for (py::handle msg : msgs) {
    const py::object ts = Get(msg, K().timestamp);
    if (!Truthy(ts)) continue;
    const trim::Stamp stamp = StampOf(ts, cut);
    if (!cut_stamp)
      cut_stamp = trim::MakeStamp(glue::Utf8KeepingSurrogates(cut), trim::SystemLocalZone());
    if (trim::AtOrAfter(stamp, *cut_stamp)) active.append(msg);
  }
  return active;
}

py::int_ EstimateTokensText(py::object text) { return py::int_(EstimateText(text)); }

py::int_ EstimateTokens(py::object msgs) {
  uint64_t total = 0;
  for (uint64_t t : EstimatePerMessage(msgs)) total += t;
  return py::int_(total);
}

// The context window: the configuration's `max_context` through int(),
// 200000 when it is missing, absent, unreadable or not above zero. The
// Python int is kept for the statistics; the core gets it clamped to 64
// bits (any window that large keeps every message anyway).
py::object ReadMaxContext(py::handle llm_config) {
  py::object value = py::int_(trim::kDefaultMaxContext);
  if (PyDict_Check(llm_config.ptr())) {
    try {
      py::object raw = Get(llm_config, K().max_context, value);
      if (!Truthy(raw)) raw = py::int_(trim::kDefaultMaxContext);
      PyObject* as_int = PyNumber_Long(raw.ptr());
      if (as_int == nullptr) throw py::error_already_set();
      value = py::reinterpret_steal<py::object>(as_int);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      value = py::int_(trim::kDefaultMaxContext);
    }
  }
  const int sign = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
  if (sign < 0) throw py::error_already_set();
  if (sign == 0) value = py::int_(trim::kDefaultMaxContext);
  return value;
}

int64_t Clamped(py::handle value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The model's summary of `span`, or the empty text when the model is not
// reachable, fails or gives nothing usable. Ordinary exceptions of any of
// its steps end the attempt silently.
std::string ModelSummary(py::handle span, py::handle llm_config) {
  try {
    // Bound at each attempt: the host (and the tests) may replace it.
    const py::object call_llm_api = py::module_::import("routes.chat").attr("_call_llm_api");
    const py::str transcript = MessagesToText(span);
    if (PyUnicode_GET_LENGTH(transcript.ptr()) == 0) return {};
    py::list prompt;
    py::dict system_msg, user_msg;
    system_msg["role"] = "system";
    system_msg["content"] = kSummarizerPrompt;
    user_msg["role"] = "user";
    user_msg["content"] = transcript;
    prompt.append(system_msg);
    prompt.append(user_msg);
    py::object source =
        Truthy(llm_config) ? py::reinterpret_borrow<py::object>(llm_config) : py::dict();
    PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), source.ptr());
    if (copy == nullptr) throw py::error_already_set();
    py::dict cfg = py::reinterpret_steal<py::dict>(copy);
    cfg["max_tokens"] = kSummaryMaxTokens;
    py::object resp = call_llm_api(prompt, cfg, py::arg("stream") = false);
    if (!Truthy(resp)) resp = py::dict();
    py::object choices = resp.attr("get")("choices");
    if (!Truthy(choices)) return {};
    py::object message = choices[py::int_(0)].attr("get")("message", py::dict());
    py::object content = message.attr("get")("content");
    if (!Truthy(content)) return {};
    py::object stripped = content.attr("strip")();
    if (!PyUnicode_Check(stripped.ptr())) return {};
    return glue::Utf8KeepingSurrogates(stripped);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

py::tuple CutAndSumHistory(py::object conv, py::object llm_config) {
  const py::dict no_stats;
  if (!Truthy(conv)) return py::make_tuple(false, no_stats);
  const py::object msgs_value = Get(conv, K().messages);
  if (!Truthy(msgs_value)) return py::make_tuple(false, no_stats);

  const py::object max_context = ReadMaxContext(llm_config);
  const int64_t window = Clamped(max_context);
  const py::object cut = GetConvCutTime(conv);

  // One snapshot of the list serves every step, so the span, the tail and
  // the rebuild agree even if the model call touches the conversation.
  PyObject* snapshot_raw = PySequence_List(msgs_value.ptr());
  if (snapshot_raw == nullptr) throw py::error_already_set();
  const py::list msgs = py::reinterpret_steal<py::list>(snapshot_raw);
  const size_t n = msgs.size();
  std::vector<trim::Stamp> stamps(n);
  std::vector<py::object> stamp_values(n);
  std::optional<trim::Stamp> cut_stamp;
  for (size_t i = 0; i < n; ++i) {
    py::object ts = Get(msgs[i], K().timestamp);
    if (!Truthy(ts)) continue;
    stamps[i] = StampOf(ts, cut);
    stamp_values[i] = ts;
    if (!cut_stamp)
      cut_stamp = trim::MakeStamp(glue::Utf8KeepingSurrogates(cut), trim::SystemLocalZone());
  }
  if (!cut_stamp) return py::make_tuple(false, no_stats);  // nothing timed, nothing active

  const std::vector<size_t> active = trim::ActiveIndices(stamps, *cut_stamp);
  if (active.empty()) return py::make_tuple(false, no_stats);
  py::list active_msgs;
  for (size_t i : active) active_msgs.append(msgs[i]);
  const std::vector<uint64_t> active_tokens = EstimatePerMessage(active_msgs);
  const trim::CutPlan plan = trim::PlanCut(stamps, *cut_stamp, active, active_tokens, window);

  const py::int_ total_tokens(plan.total_tokens);
  PyObject* rate_raw = PyNumber_TrueDivide(total_tokens.ptr(), max_context.ptr());
  if (rate_raw == nullptr) throw py::error_already_set();
  const py::object rate = py::reinterpret_steal<py::object>(rate_raw);
  py::dict stats;
  stats["rate"] = rate;
  if (plan.outcome == trim::CutPlan::Outcome::kWithinBudget) {
    stats["total_tokens"] = total_tokens;
    stats["max_context"] = max_context;
    return py::make_tuple(false, stats);
  }
  if (plan.outcome != trim::CutPlan::Outcome::kCompress) return py::make_tuple(false, stats);

  const py::object new_cut_time = stamp_values[plan.new_cut_index];
  const trim::Stamp& new_cut = stamps[plan.new_cut_index];
  py::list to_compress;
  for (size_t i : plan.to_compress) to_compress.append(msgs[i]);

  std::string summary = ModelSummary(to_compress, llm_config);
  if (summary.empty()) summary = glue::Utf8KeepingSurrogates(SimpleExtract(to_compress));

  // The summary is stamped a second after the new cut, in the cut's own
  // offset, so it sorts right after the cut in any reading of the stamps.
  Result<std::optional<std::string>> moved =
      trim::AddMicrosKeepingOffset(new_cut.text, kMicrosPerSecond);
  if (!moved.ok()) RaiseOverflowError(moved.status());
  const py::object summary_ts =
      moved->has_value() ? py::object(glue::StrKeepingSurrogates(**moved)) : new_cut_time;
  const trim::Stamp summary_stamp =
      trim::MakeStamp(glue::Utf8KeepingSurrogates(summary_ts), trim::SystemLocalZone());

  py::dict summary_msg;
  summary_msg["role"] = "user";
  summary_msg["content"] = glue::StrKeepingSurrogates(kSummaryHeading + summary + kSummaryNotice);
  summary_msg["timestamp"] = summary_ts;

  py::list new_msgs;
  for (size_t pos : trim::RebuildOrder(stamps, *cut_stamp, new_cut, summary_stamp)) {
    if (pos == trim::kSummarySlot) {
      new_msgs.append(summary_msg);
    } else {
      new_msgs.append(msgs[pos]);
    }
  }
  conv[py::handle(K().messages)] = new_msgs;
  conv[py::handle(K().cut_time)] = new_cut_time;

  stats["total_tokens"] = total_tokens;
  stats["max_context"] = max_context;
  stats["kept"] = plan.kept;
  stats["compressed"] = plan.to_compress.size();
  stats["new_cut_time"] = new_cut_time;
  return py::make_tuple(true, stats);
}

}  // namespace
}  // namespace quillon::trim_bind

PYBIND11_MODULE(history_trim, m) {
  namespace tb = quillon::trim_bind;
  namespace py = pybind11;
  m.doc() = "Conversation-history compression for the host chat module.";
  m.def(
      "_parse_ts", &tb::ParseTs, py::arg("ts"),
      "The time stamp as a datetime (its offset kept, UTC for Z), or None when it does not parse.");
  m.def("add_seconds_rfc3339", &tb::AddSecondsRfc3339, py::arg("ts"), py::arg("secs"),
        "The time stamp secs seconds later, in UTC (YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00); ts itself "
        "when it does not parse.");
  m.def(
      "get_conv_cut_time", &tb::GetConvCutTime, py::arg("conv"),
      "The conversation's cut time: cut_time, created_at, its first message stamp, or now (UTC).");
  m.def("msgs_from_cut_time", &tb::MsgsFromCutTime, py::arg("conv"),
        "A new list of the conversation's messages stamped at or after its cut_time (all without "
        "one).");
  m.def(
      "estimate_tokens_text", &tb::EstimateTokensText, py::arg("text"),
      "Estimated tokens of one text: 1.5 per CJK ideograph, 0.25 per other character, truncated.");
  m.def("estimate_tokens", &tb::EstimateTokens, py::arg("msgs"),
        "Estimated tokens of a list of chat messages, 3 per message besides its content.");
  m.def("_msgs_to_text", &tb::MessagesToText, py::arg("msgs"),
        "The transcript of the messages, one \"[role] content\" line each, bounded in length.");
  m.def("simple_extract", &tb::SimpleExtract, py::arg("msgs"),
        "The transcript of the whole span, or of its first 3 and last 5 messages.");
  m.def("cut_and_sum_history", &tb::CutAndSumHistory, py::arg("conv"),
        py::arg("llm_config") = py::none(),
        "Compresses a conversation above 80% of its context window in place; returns (compressed, "
        "stats).");
}
