// Parse: text to Value. The scanner validates; this sink builds values on one flat stack and
// turns each closed container into its final vector in one allocation.
#include <algorithm>
#include <charconv>
#include <optional>

#include "json/internal.h"
#include "json/json.h"

namespace json {
namespace {

// Whether a literal that from_chars found out of range lies below the smallest double (and so
// reads as zero) rather than above the largest: its first significant digit is right of the
// decimal point once the exponent is applied.
bool Underflows(const char* b, const char* e) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const char* p = b + (*b == '-');
  const char* q = p;
  while (q < e && digit(*q)) ++q;
  long long first = 0;  // decimal exponent of the first significant digit
  bool found = false;
  for (const char* r = p; r < q && !found; ++r) {
    if (*r != '0') first = (q - p) - 1 - (r - p), found = true;
  }
  if (q < e && *q == '.') {
    const char* f = ++q;
    while (q < e && digit(*q)) ++q;
    for (const char* r = f; r < q && !found; ++r) {
      if (*r != '0') first = -(r - f) - 1, found = true;
    }
  }
  if (!found) return true;  // zero never overflows
  long long exp = 0;
  if (q < e) {  // 'e' or 'E'
    ++q;
    const bool neg = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    for (; q < e; ++q) {
      if (exp < 1000000000) exp = exp * 10 + (*q - '0');
    }
    if (neg) exp = -exp;
  }
  return first + exp < 0;
}

class Builder {
 public:
  Builder() {
    values_.reserve(32);
    keys_.reserve(16);
  }

  void BeginObject() {
    frames_.push_back({static_cast<uint32_t>(values_.size()), static_cast<uint32_t>(keys_.size())});
  }
  void EndObject() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const size_t n = values_.size() - f.value_start;
    std::vector<Object::Entry> entries;
    entries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      entries.emplace_back(std::move(keys_[f.key_start + i]),
                           std::move(values_[f.value_start + i]));
    }
    keys_.resize(f.key_start);
    values_.resize(f.value_start);
    SortKeepLast(entries);
    values_.emplace_back(Object::FromSorted(std::move(entries)));
  }
  void BeginArray() { frames_.push_back({static_cast<uint32_t>(values_.size()), 0}); }
  void EndArray() {
    const Frame f = frames_.back();
    frames_.pop_back();
    Array a(std::make_move_iterator(values_.begin() + f.value_start),
            std::make_move_iterator(values_.end()));
    values_.resize(f.value_start);
    values_.emplace_back(std::move(a));
  }
  void Key(const char* b, const char* e, bool plain) {
    if (plain) {
      keys_.emplace_back(b, e);
    } else {
      std::string s;
      internal::AppendUnquoted(s, b, e);
      keys_.push_back(std::move(s));
    }
  }
  void String(const char* b, const char* e, bool plain) {
    if (plain) {
      values_.emplace_back(std::string(b, e));
    } else {
      std::string s;
      internal::AppendUnquoted(s, b, e);
      values_.emplace_back(std::move(s));
    }
  }
  void Number(const char* b, const char* e, bool integer) {
    // Up to 15 digits are exact in a double: skip the general conversion.
    if (integer && e - b <= 16) {
      const bool neg = *b == '-';
      uint64_t u = 0;
      const char* p = b + neg;
      if (e - p <= 15) {
        for (; p < e; ++p) u = u * 10 + static_cast<uint64_t>(*p - '0');
        const double d = static_cast<double>(u);
        values_.emplace_back(neg ? -d : d);
        return;
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (Underflows(b, e)) {
        d = *b == '-' ? -0.0 : 0.0;
      } else {
        if (!range_error_) {
          range_error_ = "json: cannot unmarshal number " + std::string(b, e) +
                         " into Go value of type float64";
        }
        d = 0;
      }
    }
    values_.emplace_back(d);
  }
  void Bool(bool v) { values_.emplace_back(v); }
  void Null() { values_.emplace_back(nullptr); }
  void Comma() {}
  void Colon() {}

  std::optional<std::string>& range_error() { return range_error_; }
  Value TakeResult() { return std::move(values_.back()); }

 private:
  struct Frame {
    uint32_t value_start;
    uint32_t key_start;
  };

  // Sorts by key (unsigned bytes), keeping only the last of equal keys.
  static void SortKeepLast(std::vector<Object::Entry>& es) {
    const size_t n = es.size();
    if (n < 2) return;
    auto less = [](const Object::Entry& a, const Object::Entry& b) { return a.first < b.first; };
    bool sorted_unique = true;
    for (size_t i = 1; i < n && sorted_unique; ++i) sorted_unique = es[i - 1].first < es[i].first;
    if (sorted_unique) return;
    if (n <= 24) {
      for (size_t i = 1; i < n; ++i) {  // stable insertion sort
        if (!less(es[i], es[i - 1])) continue;
        Object::Entry tmp = std::move(es[i]);
        size_t j = i;
        do {
          es[j] = std::move(es[j - 1]);
          --j;
        } while (j > 0 && less(tmp, es[j - 1]));
        es[j] = std::move(tmp);
      }
    } else {
      std::stable_sort(es.begin(), es.end(), less);
    }
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && es[i].first == es[i + 1].first) continue;  // a later duplicate wins
      if (w != i) es[w] = std::move(es[i]);
      ++w;
    }
    es.resize(w);
  }

  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::vector<Frame> frames_;
  std::optional<std::string> range_error_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  Builder b;
  internal::Scanner<Builder> scanner(text, internal::ScanMode::kDocument, b);
  if (auto r = scanner.Run(); !r) return std::unexpected(std::move(r.error()));
  // Range errors are reported only for text that is valid as a whole.
  if (b.range_error()) return base::Fail(std::move(*b.range_error()), "range");
  return b.TakeResult();
}

}  // namespace json
