// What the bridge keeps of inbound messages in the host's conversations:
// the owner's and friends' private messages in their own writer (each
// reply starts once its message is stored), everyone else's (strangers'
// private messages, a group's unanswered messages, a group's copied
// history) in batched writes within the archive's budgets.
//
// Safety contract: the records and the budget decisions are the core's
// (core/bridge/archive_book); this file only reads and writes the host's
// store. A flood costs one write per conversation per batch, not one per
// message, and the writes run on the loop's executor, one at a time (the
// service's archive write lock, which a group's history copy takes too), so
// the owner's and friends' messages are decided and started while a long
// conversation is read and written. The owner's and friends' records are
// written on the executor too, by a writer of their own (one conversation
// at a time, in arrival order), so they never wait behind a group's long
// write, and never hold the loop. The ledger of all archives lives in
// the bridge's private folder (0600, written atomically). Archiving is best
// effort: a failure is logged (groups) or dropped (private messages),
// never raised to the message's handling.
#include <pybind11/pybind11.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/json_value.h"
#include "bindings/common/request.h"
#include "bindings/common/timers.h"
#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/base/file_io.h"
#include "core/bridge/private_store.h"

namespace quillon::bridge_bind {
namespace {

using bridge::ArchiveBatch;
using bridge::ArchiveEntry;
using bridge::ArchiveKind;

constexpr const char* kLedgerName = "archives.json";

// Shared by the loop thread (queueing, taking batches, the ledger's text)
// and the archive's one writer on the executor (the ledger's counts): each
// call into the book is plain C++ made with the GIL held, so they never
// overlap.
struct ArchiveState {
  bridge::ArchiveBook book;
  bool ledger_read = false;
  bool ledger_changed = false;
  // The owner's and friends' records waiting for their writer (each with
  // the future its reply waits for), at most kArchivePendingMessages.
  struct Trusted {
    ArchiveEntry entry;
    py::object stored;
  };
  std::deque<Trusted> trusted;
};

ArchiveState& StateOf(py::handle self) {
  py::object holder = py::getattr(self, "_archive_book", py::none());
  if (!PyCapsule_CheckExact(holder.ptr())) {
    holder = py::capsule(new ArchiveState(),
                         [](void* state) { delete static_cast<ArchiveState*>(state); });
    self.attr("_archive_book") = holder;
  }
  return *py::reinterpret_borrow<py::capsule>(holder).get_pointer<ArchiveState>();
}

std::string LedgerFolder() { return py::str(DataDir()); }

// The ledger as the last process left it (read once per service).
ArchiveState& LoadedState(py::handle self) {
  ArchiveState& state = StateOf(self);
  if (state.ledger_read) return state;
  const std::string path = LedgerFolder() + "/" + kLedgerName;
  Result<std::string> text =
      glue::WithoutGil([&] { return ReadFileUpTo(path, bridge::kArchiveLedgerBytes); });
  // The loop and the writer may read it at the same time: only the first
  // to finish loads it, as no write is counted before it is loaded (a
  // later load would put the file's older counts back over a write's).
  if (state.ledger_read) return state;
  state.ledger_read = true;
  if (!text.ok()) return state;
  if (const std::size_t passed_over = state.book.LoadLedger(*text)) {
    state.ledger_changed = true;  // written again without them
    Log("warning", "Archive ledger " + path + ": " + std::to_string(passed_over) +
                       " entries that do not name an archive of the bridge's own passed over "
                       "(their conversations are left as they are)");
  }
  return state;
}

// The write of the ledger as it is now, when it changed (None otherwise):
// a callable that writes it with the GIL released (the file is synced, so
// the batched write runs it on the loop's executor).
py::object LedgerWriter(py::handle self) {
  ArchiveState& state = StateOf(self);
  if (!state.ledger_changed) return py::none();
  state.ledger_changed = false;
  return py::cpp_function([folder = LedgerFolder(), text = state.book.LedgerText()] {
    const Status written = glue::WithoutGil([&] {
      // The bridge's own rows always fit (archive_book.h); a ledger read in
      // from a hand edit may not: what the next start could not read is
      // not written, and the file stays as it was.
      if (text.size() > bridge::kArchiveLedgerBytes) {
        return Status::InvalidArgument(
            "it would be " + std::to_string(text.size()) + " bytes, more than the " +
            std::to_string(bridge::kArchiveLedgerBytes) + " it is read up to");
      }
      return bridge::WritePrivateFile(folder, kLedgerName, text);
    });
    if (!written.ok()) Log("warning", "Archive ledger not written: " + written.message());
  });
}

// The text at metadata[`key`] of a stored message ("" when the message,
// its metadata or that entry is not of that form), read without
// converting the whole message.
std::string MetadataText(PyObject* message, const char* key) {
  if (!PyDict_Check(message)) return {};
  PyObject* meta = PyDict_GetItemString(message, "metadata");  // borrowed
  if (meta == nullptr || !PyDict_Check(meta)) return {};
  PyObject* value = PyDict_GetItemString(meta, key);  // borrowed
  if (value == nullptr || !PyUnicode_Check(value)) return {};
  return Utf8(value);
}

// The stored messages as the budget reads them. Only the newest counted
// ones that the count keeps are measured (an older one goes whatever its
// size), so a long conversation costs little more than a short one.
std::vector<bridge::StoredRecord> Stored(py::handle messages, ArchiveKind kind) {
  const Py_ssize_t n = PyList_GET_SIZE(messages.ptr());
  std::vector<bridge::StoredRecord> stored(static_cast<std::size_t>(n));
  std::size_t measured[2] = {0, 0};
  for (Py_ssize_t i = n; i-- > 0;) {
    PyObject* message = PyList_GET_ITEM(messages.ptr(), i);  // borrowed
    const bool is_object = PyDict_Check(message);
    bridge::StoredRecord sort = bridge::ClassifyStored(
        kind, is_object, MetadataText(message, "source"), MetadataText(message, "role"));
    if (!sort.counted) continue;
    bridge::StoredRecord& record = stored[static_cast<std::size_t>(i)];
    record = sort;
    // Each sort (other members', the owner's and friends') keeps at most
    // its newest kArchiveMessagesPerConversation.
    std::size_t& seen = measured[sort.other ? 1 : 0];
    if (seen >= bridge::kArchiveMessagesPerConversation) continue;
    ++seen;
    Result<JsonValue> json = glue::FromPython(message);
    // What cannot be read is kept as it is, uncounted.
    record = json.ok() ? bridge::MeasureStored(kind, *json) : bridge::StoredRecord{};
  }
  return stored;
}

// Drops the stored records the plan gives up, in one pass.
void DropStored(py::handle messages, const std::vector<std::size_t>& drop) {
  if (drop.empty()) return;
  py::list kept;
  std::size_t next = 0;
  const Py_ssize_t n = PyList_GET_SIZE(messages.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (next < drop.size() && drop[next] == static_cast<std::size_t>(i)) {
      ++next;
      continue;
    }
    kept.append(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(messages.ptr(), i)));
  }
  if (PyList_SetSlice(messages.ptr(), 0, n, kept.ptr()) != 0) throw py::error_already_set();
}

py::object MessagesOf(py::handle conv) {
  py::object messages = conv[py::str("messages")];
  if (!PyList_Check(messages.ptr()))
    throw py::type_error("the conversation's messages are not a list");
  return messages;
}

// A private conversation is saved whole, a group's as its message list
// (the two contracts of the host's store).
void Save(py::handle chat, const std::string& conv_id, py::handle conv, py::handle messages,
          ArchiveKind kind) {
  chat.attr("save_conversation")(Str(conv_id), kind == ArchiveKind::kGroup ? messages : conv);
}

// Whether every message of the stored conversation is a record the bridge
// archived for the stranger its id names: only such a conversation is
// removed whole.
bool OnlyStrangerRecords(py::handle conv, const std::string& conversation) {
  std::optional<std::string> account = bridge::StrangerArchiveAccount(conversation);
  if (!account || !PyDict_Check(conv.ptr())) return false;
  py::object messages = conv.attr("get")("messages");
  if (!PyList_Check(messages.ptr())) return false;
  for (py::handle message : messages) {
    if (!bridge::IsStrangerRecordOf(MetadataText(message.ptr(), "source"),
                                    MetadataText(message.ptr(), "from_id"), *account))
      return false;
  }
  return true;
}

// Carries out one eviction of a total budget.
void Evict(py::handle self, py::handle chat, const bridge::ArchiveEviction& e) {
  ArchiveState& state = StateOf(self);
  std::string failure;
  try {
    py::object conv = chat.attr("get_conversation")(Str(e.conversation));
    if (!Filled(conv)) {
      state.book.Settled(e.conversation, 0, 0);
      return;
    }
    if (e.remove) {
      // Checked first: a conversation that holds anything else (a hand
      // edit, a ledger that names another's) is not the bridge's to remove.
      if (!OnlyStrangerRecords(conv, e.conversation)) {
        Log("warning", "Archive " + e.conversation +
                           " not removed: it holds messages the bridge did not archive for that "
                           "stranger; it is no longer counted");
        return;
      }
      chat.attr("delete_conversation")(Str(e.conversation));
      Log("info", "Archive " + e.conversation +
                      " removed: strangers' archives together are at their limit");
      return;
    }
    py::object messages = MessagesOf(conv);
    bridge::ArchiveLimits limits;
    limits.others_max_bytes = e.keep_bytes;
    const bridge::ArchivePlan plan = bridge::PlanArchive(Stored(messages, e.kind), {}, limits);
    DropStored(messages, plan.drop);
    Save(chat, e.conversation, conv, messages, e.kind);
    state.book.Settled(e.conversation, plan.others, plan.others_bytes);
    Log("info", "Archive " + e.conversation + " cut to its newest " + std::to_string(plan.others) +
                    " records of other members: their records in all groups together are at "
                    "their limit");
    return;
  } catch (py::error_already_set& err) {
    if (!IsOrdinaryError(err)) throw;
    failure = ErrorText(self, err);
  }
  Log("warning", "Archive " + e.conversation + " not cut: " + failure);
}

std::string Records(std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// One batch, on an executor thread (or the caller's without a loop).
void WriteBatch(py::handle self, const ArchiveBatch& batch) {
  std::string failure;
  try {
    const LockHold one_writer(self.attr("_archive_write_lock"));
    py::object chat = Chat();
    py::object conv = LoadConversation(chat, batch.conversation, batch.title);
    WriteArchive(self, chat, batch.conversation, conv, batch.kind, batch.entries);
    if (batch.kind == ArchiveKind::kGroup) {
      for (const ArchiveEntry& e : batch.entries) {
        Log("debug", "[MIREL] Saved non-@ group msg to conv " + batch.conversation +
                         " (from=" + e.sender + ")");
      }
    }
    return;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  if (batch.kind == ArchiveKind::kGroup)
    Log("debug", "[MIREL] Failed to save non-@ group msg: " + failure);
  // What was not stored is said, naming the conversation: a full disk must
  // not look like a saved archive.
  Log("warning", "Archive of " + bridge::ConversationLabel(batch.conversation) + " not written (" +
                     Records(batch.entries.size()) + "): " + failure);
}

void WriteAll(py::handle self) {
  ArchiveState& state = LoadedState(self);
  while (std::optional<ArchiveBatch> batch = state.book.Next()) WriteBatch(self, *batch);
  py::object writer = LedgerWriter(self);
  if (!writer.is_none()) writer();
}

// The batched write: after _ARCHIVE_FLUSH_SEC, one conversation at a time
// on the loop's executor, until nothing waits.
PyTask Flush(py::object self) {
  py::module_ asyncio = py::module_::import("asyncio");
  py::object gathering =
      asyncio.attr("sleep")(glue::TimerSeconds(Mod(), kArchiveFlushName, kArchiveFlushSec));
  co_await gathering;
  py::object loop = asyncio.attr("get_running_loop")();
  ArchiveState& state = LoadedState(self);
  // Records that come meanwhile are taken too: this task ends only with
  // nothing waiting (no await between that test and its end).
  do {
    for (;;) {
      std::optional<ArchiveBatch> next = state.book.Next();
      if (!next) break;
      auto batch = std::make_shared<ArchiveBatch>(std::move(*next));
      py::object job = py::cpp_function([self, batch] { WriteBatch(self, *batch); });
      py::object writing = loop.attr("run_in_executor")(py::none(), job);
      co_await writing;
    }
    py::object writer = LedgerWriter(self);
    if (!writer.is_none()) {
      py::object writing = loop.attr("run_in_executor")(py::none(), writer);
      co_await writing;
    }
  } while (state.book.pending() > 0);
  co_return py::none();
}

// The owner's and friends' records of one conversation, appended in one
// write (the agent answers all the same; a failure is said, naming the
// conversation, since the friend's turn is then missing from its history).
void WriteTrusted(py::handle self, const std::string& conversation, const std::string& title,
                  const std::vector<JsonValue>& records) {
  std::string failure;
  try {
    py::object chat = Chat();
    py::object conv = LoadConversation(chat, conversation, title);
    py::object messages = conv[py::str("messages")];
    for (const JsonValue& record : records) messages.attr("append")(glue::ToPython(record));
    chat.attr("save_conversation")(Str(conversation), conv);
    return;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("warning", "Archive of " + bridge::ConversationLabel(conversation) + " not written (" +
                     Records(records.size()) + "): " + failure);
}

struct TrustedBatch {
  std::string conversation, title;
  std::vector<JsonValue> records;
  std::vector<py::object> stored;
};

// The waiting trusted records of the conversation that waited longest.
std::optional<TrustedBatch> NextTrusted(ArchiveState& state) {
  if (state.trusted.empty()) return std::nullopt;
  TrustedBatch batch;
  batch.conversation = state.trusted.front().entry.conversation;
  batch.title = state.trusted.front().entry.title;
  std::deque<ArchiveState::Trusted> rest;
  for (ArchiveState::Trusted& t : state.trusted) {
    if (t.entry.conversation == batch.conversation) {
      batch.records.push_back(std::move(t.entry.record));
      batch.stored.push_back(std::move(t.stored));
    } else {
      rest.push_back(std::move(t));
    }
  }
  state.trusted.swap(rest);
  return batch;
}

void MarkStored(const std::vector<py::object>& stored) {
  for (const py::object& future : stored) {
    if (!future.is_none() && !Truthy(future.attr("done")())) future.attr("set_result")(py::none());
  }
}

PyTask FlushTrusted(py::object self) {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  ArchiveState& state = StateOf(self);
  while (std::optional<TrustedBatch> next = NextTrusted(state)) {
    auto batch = std::make_shared<TrustedBatch>(std::move(*next));
    py::object job = py::cpp_function(
        [self, batch] { WriteTrusted(self, batch->conversation, batch->title, batch->records); });
    try {
      py::object writing = loop.attr("run_in_executor")(py::none(), job);
      co_await writing;
    } catch (...) {
      // Replies do not wait for what this writer will not write: its batch
      // and the records still queued (kept for the writer the next record
      // starts) are let go.
      MarkStored(batch->stored);
      for (const ArchiveState::Trusted& t : state.trusted) MarkStored({t.stored});
      throw;
    }
    MarkStored(batch->stored);
    // Forgotten once stored (a record that came meanwhile keeps its own).
    py::object pending = self.attr("_trusted_archived");
    py::object latest = pending.attr("get")(Str(batch->conversation), py::none());
    if (!latest.is_none() && Truthy(latest.attr("done")()))
      pending.attr("pop")(Str(batch->conversation), py::none());
  }
  co_return py::none();
}

}  // namespace

// A write is under way or planned; without a running loop (a handler
// called from plain code), the records are written now.
void EnsureArchiveWrite(py::handle self) {
  py::object task = py::getattr(self, "_archive_task", py::none());
  if (!task.is_none() && !Truthy(task.attr("done")())) return;
  bool loop_running = true;
  try {
    py::module_::import("asyncio").attr("get_running_loop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    loop_running = false;
  }
  if (!loop_running) {
    WriteAll(self);
    return;
  }
  self.attr("_archive_task") =
      Schedule(self, WrapTask(Flush(py::reinterpret_borrow<py::object>(self)), "_flush_archive",
                              "MIRELService._flush_archive"));
}

py::object Archive(py::handle self, const ArchiveEntry& entry) {
  if (const std::string problem = bridge::ConversationIdProblem(entry.conversation);
      !problem.empty()) {
    Log("warning", "Archive record for " + bridge::ConversationLabel(entry.conversation) +
                       " not written: " + problem);
    return py::none();
  }
  if (entry.kind == ArchiveKind::kTrusted) {
    py::object loop;
    try {
      loop = py::module_::import("asyncio").attr("get_running_loop")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
      WriteTrusted(self, entry.conversation, entry.title, {entry.record});  // no loop: written now
      return py::none();
    }
    ArchiveState& state = StateOf(self);
    if (state.trusted.size() >= bridge::kArchivePendingMessages) {
      Log("warning", "Archive record for " + entry.conversation + " (from=" + entry.sender +
                         ") dropped: the records waiting to be written are at their limit");
      return py::none();
    }
    py::object stored = loop.attr("create_future")();
    state.trusted.push_back({entry, stored});
    self.attr("_trusted_archived")[Str(entry.conversation)] = stored;
    py::object task = py::getattr(self, "_trusted_archive_task", py::none());
    if (task.is_none() || Truthy(task.attr("done")())) {
      self.attr("_trusted_archive_task") =
          Schedule(self, WrapTask(FlushTrusted(py::reinterpret_borrow<py::object>(self)),
                                  "_flush_trusted_archive", "MIRELService._flush_trusted_archive"));
    }
    return stored;
  }
  for (const ArchiveEntry& dropped : StateOf(self).book.Add(entry)) {
    Log("warning", "Archive record for " + dropped.conversation + " (from=" + dropped.sender +
                       ") dropped: the records waiting to be written are at their limit");
  }
  EnsureArchiveWrite(self);
  return py::none();
}

py::object TrustedArchivePending(py::handle self, const std::string& conversation) {
  py::object pending = self.attr("_trusted_archived").attr("get")(Str(conversation), py::none());
  if (pending.is_none()) return pending;
  if (Truthy(pending.attr("done")())) {
    self.attr("_trusted_archived").attr("pop")(Str(conversation), py::none());
    return py::none();
  }
  return pending;
}

std::size_t WriteArchive(py::handle self, py::handle chat, const std::string& conv_id,
                         py::object conv, ArchiveKind kind,
                         const std::vector<ArchiveEntry>& entries) {
  ArchiveState& state = LoadedState(self);
  py::object messages = MessagesOf(conv);
  const bridge::ArchivePlan plan = bridge::PlanArchive(Stored(messages, kind), entries);
  DropStored(messages, plan.drop);
  for (std::size_t i : plan.append) messages.attr("append")(glue::ToPython(entries[i].record));
  Save(chat, conv_id, conv, messages, kind);
  state.ledger_changed = true;
  for (const bridge::ArchiveEviction& e :
       state.book.Written(conv_id, kind, plan.others, plan.others_bytes))
    Evict(self, chat, e);
  return plan.append.size();
}

}  // namespace quillon::bridge_bind
