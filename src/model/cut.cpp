// Cutting a row's long texts with a marker that says how much went: for what the database
// stores and for what one answer carries.
#include <algorithm>
#include <limits>
#include <string>

#include "base/utf8_text.h"
#include "model/model.h"

namespace model {

namespace {

std::string CutNote(size_t cut) { return "\n[... " + std::to_string(cut) + " bytes cut]"; }

// The encoded size of rows' JSON list; SIZE_MAX when a row does not encode.
size_t EncodedSize(const std::vector<MessageLog>& rows) {
  json::Writer w;
  if (!WriteJSON(w, rows)) return std::numeric_limits<size_t>::max();
  return w.Take().size();
}

size_t EncodedSize(const MessageLog& row) {
  json::Writer w;
  if (!WriteJSON(w, row)) return std::numeric_limits<size_t>::max();
  return w.Take().size();
}

// The largest cap c with sum(min(len, c)) <= budget (every len when they all fit).
size_t WaterLevel(std::vector<size_t> lens, size_t budget) {
  std::sort(lens.begin(), lens.end());
  size_t used = 0;
  for (size_t i = 0; i < lens.size(); ++i) {
    const size_t left = lens.size() - i;  // texts at least as long as lens[i]
    if (used + lens[i] * left > budget) return (budget - used) / left;
    used += lens[i];
  }
  return lens.empty() ? budget : lens.back();
}

}  // namespace

std::string CutContent(const std::string& s, size_t budget) {
  if (s.size() <= budget) return s;
  std::string note = CutNote(s.size());  // long enough for any count below s.size()
  size_t keep = budget > note.size() ? budget - note.size() : 0;
  std::string out(base::CutUTF8(s, keep));
  out += CutNote(s.size() - out.size());
  return out;
}

std::string CutPayload(const std::string& s, size_t budget) {
  if (s.size() <= budget) return s;
  size_t keep = budget > 64 ? budget - 64 : 0;
  for (;;) {
    std::string_view head = base::CutUTF8(s, keep);
    json::Writer w;
    w.BeginObject()
        .Key("cut_bytes")
        .Int(static_cast<int64_t>(s.size() - head.size()))
        .Key("head")
        .String(head)
        .EndObject();
    std::string out = w.Take();
    // Escapes can make the head longer than its bytes; take less until it fits.
    if (out.size() <= budget || keep == 0) return out;
    keep = std::min(keep - 1, keep * budget / out.size());
  }
}

bool FitMessageLogs(std::vector<MessageLog>& rows, size_t max_bytes) {
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  if (rows.empty() || EncodedSize(rows) <= max_bytes) return true;
  // Each row without its two texts, its encoded size, and each text's encoded size.
  std::vector<MessageLog> whole = std::move(rows);
  std::vector<MessageLog> bare(whole.size());
  std::vector<size_t> payload(whole.size()), content(whole.size());
  size_t fixedTotal = whole.size() + 1;  // brackets and commas
  for (size_t i = 0; i < whole.size(); ++i) {
    // The row without its texts, moved out and back so that nothing large is copied.
    MessageLog& b = bare[i];
    std::string payloadText = std::move(whole[i].Payload);
    std::string contentText = std::move(whole[i].Content);
    b = whole[i];
    b.Payload.clear();
    b.Content.clear();
    whole[i].Payload = std::move(payloadText);
    whole[i].Content = std::move(contentText);
    std::swap(b.Payload, whole[i].Payload);
    const size_t withPayload = EncodedSize(b);
    std::swap(b.Payload, whole[i].Payload);
    b.Payload = "{}";
    const size_t fixed = EncodedSize(b);
    const size_t all = EncodedSize(whole[i]);
    if (withPayload == kNone || all == kNone || fixed == kNone) {
      rows = std::move(whole);
      return false;  // the answer does not encode anyway
    }
    payload[i] = withPayload - fixed + 2;
    content[i] = all - withPayload;
    fixedTotal += fixed;
  }

  // Every text longer than the level is cut; shorter ones stay whole. Escapes make encoded
  // and stored bytes differ, so each cut text keeps stored bytes in its own proportion; when
  // the answer still overshoots, the level is lowered by as much and the cut made anew.
  auto cut = [&](size_t level) {
    rows = bare;
    for (size_t i = 0; i < whole.size(); ++i) {
      auto share = [&](const std::string& s, size_t encoded) {
        return static_cast<size_t>(static_cast<double>(s.size()) * static_cast<double>(level) /
                                   static_cast<double>(std::max<size_t>(encoded, 1)));
      };
      const MessageLog& w = whole[i];
      rows[i].Payload =
          payload[i] > level ? CutPayload(w.Payload, share(w.Payload, payload[i])) : w.Payload;
      rows[i].Content =
          content[i] > level ? CutContent(w.Content, share(w.Content, content[i])) : w.Content;
    }
    return EncodedSize(rows);
  };
  std::vector<size_t> lens(payload);
  lens.insert(lens.end(), content.begin(), content.end());
  size_t budget = max_bytes > fixedTotal ? max_bytes - fixedTotal : 0;
  for (int round = 0; round < 8 && budget > 0; ++round) {
    const size_t size = cut(WaterLevel(lens, budget));
    if (size <= max_bytes) return true;
    const size_t over = size - max_bytes;
    budget = budget > over ? budget - over : 0;
  }
  // Nothing left of the texts but their markers.
  return cut(0) <= max_bytes;
}

}  // namespace model
