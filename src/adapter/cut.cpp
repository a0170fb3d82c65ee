// Texts cut to a platform's limit, so that an oversized message is delivered shortened rather
// than refused.
#include "adapter/internal.h"
#include "base/utf8_text.h"

namespace adapter {
namespace {

size_t Units(std::string_view s, bool in_chars) { return in_chars ? base::RuneCount(s) : s.size(); }

// The byte length of the longest prefix of at most `units` units that ends on a character.
size_t Prefix(std::string_view s, size_t units, bool in_chars) {
  return (in_chars ? base::CutRunes(s, units) : base::CutUTF8(s, units)).size();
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
  size_t kept = Units(text.substr(0, keep), in_chars);
  if (kept > 0 && kept + Units(Note(text.size() - keep), in_chars) > limit) {
    keep = Prefix(text, kept - 1, in_chars);  // the note grew back by a digit
  }
  return std::string(text.substr(0, keep)) + Note(text.size() - keep);
}

}  // namespace adapter
