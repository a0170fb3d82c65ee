// Parse: text to Value. The scanner validates; this sink builds values on one flat stack and
// turns each closed container into its final vector in one allocation.
#include <algorithm>
#include <charconv>
#include <cstring>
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

// Values of open arrays wait on one stack, members of open objects on another; a member is
// built in place once its value is known, with the key text remembered until then (and kept
// in the frame while a nested container is open).
class Builder {
 public:
  Builder() {
    values_.reserve(32);
    members_.reserve(32);
  }

  void BeginObject() { Open(true); }
  void BeginArray() { Open(false); }

  void EndObject() {
    const Frame f = Close();
    const size_t n = members_.size() - f.start;
    auto first = members_.begin() + static_cast<ptrdiff_t>(f.start);
    std::vector<Object::Entry> entries;
    if (SortedUnique(first, n)) {
      entries.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    } else {
      SortOrder(first, n);
      entries.reserve(n);
      for (size_t k = 0; k < n; ++k) {
        const uint32_t i = order_[k];
        // Of equal keys (adjacent after the stable sort) the last one wins.
        if (k + 1 < n && !KeyLess(first[i].first, first[order_[k + 1]].first)) continue;
        entries.push_back(std::move(first[i]));
      }
    }
    members_.resize(f.start);
    Emit(Object::FromSorted(std::move(entries)));
  }

  void EndArray() {
    const Frame f = Close();
    auto first = values_.begin() + static_cast<ptrdiff_t>(f.start);
    Array a(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.resize(f.start);
    Emit(std::move(a));
  }

  void Key(const char* b, const char* e, bool plain) { key_ = {b, e, plain}; }

  void String(const char* b, const char* e, bool plain) {
    if (plain) {
      Emit(std::string(b, e));
    } else {
      std::string s;
      internal::AppendUnquoted(s, b, e);
      Emit(std::move(s));
    }
  }

  void Number(const char* b, const char* e, bool integer) {
    // Up to 15 digits are exact in a double: skip the general conversion.
    if (integer) {
      const bool neg = *b == '-';
      const char* p = b + neg;
      if (e - p <= 15) {
        uint64_t u = 0;
        for (; p < e; ++p) u = u * 10 + static_cast<uint64_t>(*p - '0');
        const double d = static_cast<double>(u);
        Emit(neg ? -d : d);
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
    Emit(d);
  }

  void Bool(bool v) { Emit(v); }
  void Null() { Emit(nullptr); }
  void Comma() {}
  void Colon() {}

  // Ready for a new text; a failed one may have left values behind.
  // Stacks that grew on an unusually large text are given back rather than kept.
  void Reset() {
    constexpr size_t kKeep = 4096;
    values_.clear();
    members_.clear();
    frames_.clear();
    if (values_.capacity() > kKeep) std::vector<Value>().swap(values_);
    if (members_.capacity() > kKeep) std::vector<Object::Entry>().swap(members_);
    if (frames_.capacity() > kKeep) std::vector<Frame>().swap(frames_);
    if (order_.capacity() > kKeep) std::vector<uint32_t>().swap(order_);
    key_ = {};
    range_error_.reset();
  }

  std::optional<std::string>& range_error() { return range_error_; }
  Value TakeResult() { return std::move(values_.back()); }

 private:
  struct KeyText {
    const char* b = nullptr;
    const char* e = nullptr;
    bool plain = true;
  };
  struct Frame {
    uint32_t start;
    bool object;
    KeyText parent_key;  // the key this container will be stored under
  };

  void Open(bool object) {
    frames_.push_back(
        {static_cast<uint32_t>(object ? members_.size() : values_.size()), object, key_});
  }
  Frame Close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    key_ = f.parent_key;
    return f;
  }

  template <class T>
  void Emit(T&& v) {
    if (frames_.empty() || !frames_.back().object) {
      values_.emplace_back(std::forward<T>(v));
    } else if (key_.plain) {
      members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key_.b, key_.e),
                            std::forward_as_tuple(std::forward<T>(v)));
    } else {
      std::string k;
      internal::AppendUnquoted(k, key_.b, key_.e);
      members_.emplace_back(std::move(k), Value(std::forward<T>(v)));
    }
  }

  // Byte order of keys; most keys differ in their first byte, so look there before memcmp.
  static bool KeyLess(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.size() < b.size();
    const auto a0 = static_cast<unsigned char>(a[0]), b0 = static_cast<unsigned char>(b[0]);
    if (a0 != b0) return a0 < b0;
    const size_t n = std::min(a.size(), b.size()) - 1;
    const int c = n == 0 ? 0 : std::memcmp(a.data() + 1, b.data() + 1, n);
    return c < 0 || (c == 0 && a.size() < b.size());
  }

  static bool SortedUnique(std::vector<Object::Entry>::iterator first, size_t n) {
    for (size_t i = 1; i < n; ++i) {
      if (!KeyLess(first[i - 1].first, first[i].first)) return false;
    }
    return true;
  }

  // Stable order of the n members by key, as indices into order_.
  void SortOrder(std::vector<Object::Entry>::iterator first, size_t n) {
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
    auto less = [&](uint32_t x, uint32_t y) { return KeyLess(first[x].first, first[y].first); };
    if (n <= 32) {
      for (size_t i = 1; i < n; ++i) {
        const uint32_t x = order_[i];
        size_t j = i;
        for (; j > 0 && less(x, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = x;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
  }

  std::vector<Value> values_;
  std::vector<Object::Entry> members_;
  std::vector<Frame> frames_;
  std::vector<uint32_t> order_;
  KeyText key_;
  std::optional<std::string> range_error_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  // The builder's stacks keep their capacity from one payload to the next on this thread.
  static thread_local Builder b;
  b.Reset();
  internal::Scanner<Builder> scanner(text, internal::ScanMode::kDocument, b);
  Result<Value> out = std::unexpected(base::Error{});
  if (auto r = scanner.Run(); !r) {
    out = std::unexpected(std::move(r.error()));
  } else if (b.range_error()) {
    // Range errors are reported only for text that is valid as a whole.
    out = base::Fail(std::move(*b.range_error()), base::ErrorKind::kInvalid);
  } else {
    out = b.TakeResult();
  }
  b.Reset();
  return out;
}

}  // namespace json
