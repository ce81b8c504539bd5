// Fuzz target for the inbound payload reader and the gate: a script of
// messages (JSON payloads read as the SDK's would be, and messages with
// any bytes in every field), friend-list refreshes that succeed or fail,
// replies that end and a clock that moves. The texts also go through the
// group header, the history walk, the reply forwarder and the archive's
// ledger. Checks: no crash, the reader's texts are valid UTF-8 when the
// payload's are, every bound holds (seen keys, held messages, replies
// running and waiting, per sender and in all, the ledger), no conversation
// runs two replies at once, a stop leaves nothing waiting or running, and a
// chat session's conversation is its sender's alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_document.h"
#include "core/bridge/agent_text.h"
#include "core/bridge/inbound_gate.h"
#include "core/bridge/reply_forwarder.h"
#include "core/testing/fake_clock.h"
#include "core/testing/fuzz_check.h"

namespace {

using namespace quillon::bridge;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A short field: a length byte, then that many bytes.
  std::string Text() {
    const size_t n = Byte() % 48;
    std::string out;
    for (size_t i = 0; i < n && pos_ < size_; ++i) out += static_cast<char>(data_[pos_++]);
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Friends final : public FriendList {
 public:
  bool Contains(std::string_view account) const override {
    return ids.count(std::string(account)) != 0;
  }
  bool Changed() const override { return changed; }
  void ClearChanged() override { changed = false; }
  std::set<std::string> ids;
  bool changed = true;
};

using quillon::test::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  Reader in(data, size);
  quillon::test::FakeClock clock;
  Friends friends;
  GateSettings settings;
  settings.reply_queue = 1 + in.Byte() % 4;
  settings.running_per_sender = 1 + in.Byte() % 3;
  settings.running_max = 1 + in.Byte() % 4;
  settings.waiting_max = in.Byte() % 8;
  InboundGate gate(clock);
  std::map<std::uint64_t, std::string> slots;  // replies running and their conversations
  auto started = [&](const Decision& d) {
    if (d.verdict != Verdict::kDispatch) return;
    for (const auto& [slot, conversation] : slots) Check(conversation != d.conversation);
    slots[d.slot] = d.conversation;
  };
  const std::string owner = "o";
  while (!in.done()) {
    GateContext ctx{"self", owner, "Quillon", friends, settings};
    const uint8_t op = in.Byte();
    switch (op % 9) {
      case 8: {  // a payload as JSON text
        const uint8_t group = in.Byte() & 1;
        std::string text;
        for (size_t n = in.Byte() * 2; n > 0 && !in.done(); --n)
          text += static_cast<char>(in.Byte());
        std::optional<quillon::JsonValue> payload = quillon::ParseJsonDocument(text);
        if (!payload) break;
        quillon::Result<InboundMessage> m = ReadInbound(*payload, group, ctx.agent_name);
        if (!m.ok()) break;
        Check(ValidUtf8(m->content) == m->content && ValidUtf8(m->sender) == m->sender);
        // Of the fields nobody reads, nothing past its bound is kept.
        Check(m->mentions.size() <= 2 && m->id_text.size() <= kMessageIdBytes);
        for (const std::string& mention : m->mentions)
          Check(MentionsAgent(ctx.agent_name, {mention}, ""));
        started(gate.Decide(*m, ctx));
        break;
      }
      case 0:
      case 1:
      case 2: {
        InboundMessage m;
        const uint8_t flags = in.Byte();
        m.group = flags & 1;
        m.system = (flags & 2) && (flags & 4);
        m.sender = (flags & 8) ? owner : in.Text();
        m.sender_filled = m.sender_is_text = !m.sender.empty();
        m.sender_top_level = !(flags & 16);
        m.sender_name = in.Text();
        m.content = in.Text();
        m.content_filled = !m.content.empty();
        m.group_id = m.group ? in.Text() : "";
        m.group_name = m.group_id;
        if (flags & 32) m.id_key = "t" + in.Text();
        m.id_text = m.id_key;
        if (flags & 64) m.time_window = std::to_string(in.Byte());
        if (flags & 128) m.problem = "bad";
        if ((flags & 96) == 96) m.refusal = "too long";
        m.mentions.push_back(in.Text());
        Decision d = gate.Decide(m, ctx);
        started(d);
        (void)GroupLine(GroupLabel(m.group_id, m.group_name), m.sender_name, d.role, m.content);
        break;
      }
      case 3:
        if (gate.refreshing()) {
          const uint8_t how = in.Byte();
          // The refresh's own end, or the panel's answer while it hangs.
          if (how & 2) gate.FriendsKnown();
          for (HeldDecision& h : (how & 2) ? gate.DecideHeld(ctx).decided
                                           : gate.FriendsRefreshed(how & 1, ctx).decided)
            started(h.decision);
        } else {
          const uint8_t how = in.Byte();
          if (how & 2) {
            (void)gate.StartRefresh(ctx);  // a start
          } else if (how & 1) {
            (void)gate.BeginRetry();
          }
        }
        break;
      case 4:
        if (!slots.empty()) {
          auto it = slots.begin();
          std::advance(it, in.Byte() % slots.size());
          const std::uint64_t slot = it->first;
          slots.erase(it);
          // With the list (a removed friend's waiting messages are dropped)
          // or without it (a slot given back).
          const bool with_list = in.Byte() & 1;
          for (HeldDecision& h :
               with_list ? gate.ReplyEnded(slot, ctx) : gate.ReplyEnded(slot, settings))
            started(h.decision);
        } else if (in.Byte() == 0xFF) {
          (void)gate.Stop();
          Check(gate.held() == 0 && gate.waiting() == 0 && gate.running() == 0);
          slots.clear();
          gate.Resume();
        }
        break;
      case 5:
        clock.Advance(std::chrono::seconds(in.Byte()));
        break;
      case 6: {
        const uint8_t how = in.Byte();
        if (how & 1) {
          friends.ids.insert(in.Text());
        } else if (how & 2) {
          // A deletion confirmed, and an answer asked before or after it.
          const FriendAsk before = gate.AskingFriends();
          const std::string id = in.Text();
          friends.ids.erase(id);
          gate.FriendDeleted(id);
          const FriendAnswerUse use =
              gate.FriendsAnswered((how & 4) ? gate.AskingFriends() : before);
          Check(use.take != FriendAnswerUse::Take::kTake || (how & 4) || use.without.count(id));
        } else {
          friends.changed = true;
        }
        break;
      }
      case 7: {
        const std::string item = "data: " + in.Text();
        ReplyOutbox out;
        ReplyForwarder stream(ReplyMode::kStream);
        ReplyForwarder whole(ReplyMode::kWhole);
        (void)stream.Feed(item, out);
        (void)whole.Feed(item, out);
        (void)whole.Finish(out);
        // A chat session's conversation is its sender's alone, and the
        // session (the sender's own text) names no path in the store.
        const std::string sender = in.Text();
        const std::string session = in.Text();
        const std::string other = in.Text();
        Check(IsAccountConversation(SessionConversationId(sender, session), sender) ==
              !session.empty());
        Check(other == sender ||
              !IsAccountConversation(SessionConversationId(sender, session), other));
        for (const unsigned char c : SessionConversationId("", session))
          Check(c > 0x20 && c < 0x7f && c != '/' && c != '\\' && c != '.');
        std::vector<HistoryItem> items = {{item, in.Text(), in.Text(), SenderRole::kFriend}};
        (void)PickHistory(items, {}, "self", item);
        // The archive's ledger as a file could hold it: read back within
        // the budgets, and written out again as the same kind of text.
        ArchiveBook book;
        book.LoadLedger(item.substr(6));
        (void)book.Written("mirel_grp_c", ArchiveKind::kGroup, 1, in.Byte());
        (void)book.Written("mirel_stranger_c", ArchiveKind::kStranger, 1, in.Byte());
        Check(book.ledger_size(ArchiveKind::kGroup) <= kArchiveGroupsMax &&
              book.ledger_bytes(ArchiveKind::kGroup) <= kArchiveGroupOthersBytesTotal &&
              book.ledger_size(ArchiveKind::kStranger) <= kArchiveStrangerConversationsMax &&
              book.ledger_bytes(ArchiveKind::kStranger) <= kArchiveStrangerBytesTotal);
        // The kept friend list reads back what was written, and nothing
        // of another agent's.
        std::vector<std::string> kept = FriendListOf(item, "self");
        Check(FriendListOf(FriendListText("self", kept), "self").size() == kept.size());
        Check(FriendListOf(FriendListText("other", kept), "self").empty());
        ArchiveBook again;
        again.LoadLedger(book.LedgerText());
        Check(again.ledger_size() == book.ledger_size());
        break;
      }
    }
    Check(gate.seen().size() <= kSeenLimit && gate.seen_bytes() <= kSeenBytes);
    Check(gate.held() <= kHeldLimit && (gate.held() <= 1 || gate.held_bytes() <= kHeldBytes));
    Check(gate.running() <= settings.running_max && gate.running() == slots.size());
    Check(gate.waiting() <= settings.waiting_max);
  }
  return 0;
}
