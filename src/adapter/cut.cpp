// Texts cut to a platform's limit, so that an oversized message is delivered shortened rather
// than refused.
#include "adapter/internal.h"

namespace adapter {
namespace {

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t Units(std::string_view s, bool in_chars) {
  if (!in_chars) return s.size();
  size_t n = 0;
  for (char c : s) n += Continuation(c) ? 0 : 1;
  return n;
}

// The byte length of the longest prefix of at most `units` units ending on a character
// boundary.
size_t Prefix(std::string_view s, size_t units, bool in_chars) {
  size_t end = 0;
  if (in_chars) {
    size_t seen = 0;
    while (end < s.size()) {
      if (!Continuation(s[end]) && seen++ == units) break;
      end++;
    }
  } else {
    end = std::min(units, s.size());
  }
  while (end > 0 && end < s.size() && Continuation(s[end])) end--;
  return end;
}

std::string Note(size_t cut) { return "… (" + std::to_string(cut) + " bytes cut)"; }

}  // namespace

std::string cutText(std::string_view text, size_t limit, bool in_chars) {
  if (limit == 0 || Units(text, in_chars) <= limit) return std::string(text);
  size_t note = Units(Note(text.size()), in_chars);  // the longest the note can be
  size_t keep = Prefix(text, limit > note ? limit - note : 0, in_chars);
  // Fewer bytes cut may mean a shorter note: take the room it leaves.
  note = Units(Note(text.size() - keep), in_chars);
  keep = Prefix(text, limit > note ? limit - note : 0, in_chars);
  // The note shrinks as fewer bytes are cut; step back while prefix and note do not fit.
  while (keep > 0 &&
         Units(text.substr(0, keep), in_chars) + Units(Note(text.size() - keep), in_chars) >
             limit) {
    keep--;
    while (keep > 0 && Continuation(text[keep])) keep--;
  }
  return std::string(text.substr(0, keep)) + Note(text.size() - keep);
}

}  // namespace adapter
