// Compact: validate raw JSON and drop the white space between its tokens.
#include "json/internal.h"
#include "json/json.h"

namespace json {
namespace {

// Turns each scanner event straight back into text with no white space: numbers are copied as
// written, and keys and strings are re-quoted through AppendHtmlEscaped.
class CompactSink {
 public:
  explicit CompactSink(std::string& out) : out_(out) {}
  void BeginObject() { out_.push_back('{'); }
  void EndObject() { out_.push_back('}'); }
  void BeginArray() { out_.push_back('['); }
  void EndArray() { out_.push_back(']'); }
  void Key(const char* b, const char* e, bool) { String(b, e, true); }
  void String(const char* b, const char* e, bool) {
    out_.push_back('"');
    internal::AppendHtmlEscaped(out_, b, e);
    out_.push_back('"');
  }
  void Number(const char* b, const char* e, bool) { out_.append(b, e); }
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Null() { out_.append("null"); }
  void Comma() { out_.push_back(','); }
  void Colon() { out_.push_back(':'); }

 private:
  std::string& out_;
};

}  // namespace

// Scans raw in kDocument mode; on any scanner error the partial output is dropped and the error is
// returned unchanged.
Result<std::string> Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  CompactSink sink(out);
  internal::Scanner<CompactSink> scanner(raw, internal::ScanMode::kDocument, sink);
  if (auto r = scanner.Run(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace json
