#include "tmpl/fmt.h"

#include <cstdint>
#include <vector>

#include "tmpl/strconv.h"
#include "tmpl/unicode.h"

namespace tmpl {

namespace {

constexpr std::string_view kLDigits = "0123456789abcdefx";
constexpr std::string_view kUDigits = "0123456789ABCDEFX";

// Widths and precisions beyond this are treated as malformed, as fmt does.
bool TooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  int wid = 0;
  int prec = 0;
};

bool IsNilOperand(const Value& v) { return v.kind == Kind::kInvalid || v.kind == Kind::kNil; }

// The raw formatter (fmt's format.go): padding and the formatting of basic values.
class Formatter {
 public:
  explicit Formatter(std::string& buf) : buf_(buf) {}
  Flags f;

  void WritePadding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }

  void Pad(std::string_view s) {
    if (!f.wid_present || f.wid == 0) {
      buf_ += s;
      return;
    }
    int width = f.wid - static_cast<int>(unicode::RuneCount(s));
    if (!f.minus) {
      WritePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      WritePadding(width);
    }
  }

  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }

  void FmtUnicode(uint64_t u) {
    int prec = 4;
    if (f.prec_present && f.prec > 4) prec = f.prec;
    std::string tail;
    if (f.sharp && u <= unicode::kMaxRune && unicode::IsPrint(static_cast<int32_t>(u))) {
      tail = " '";
      unicode::Append(tail, static_cast<char32_t>(u));
      tail += "'";
    }
    std::string digits;
    do {
      digits.push_back(kUDigits[u & 0xF]);
      u >>= 4;
    } while (u != 0);
    while (static_cast<int>(digits.size()) < prec) digits.push_back('0');
    std::string s = "U+";
    s.append(digits.rbegin(), digits.rend());
    s += tail;
    bool old_zero = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = old_zero;
  }

  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    if (negative) u = uint64_t{0} - u;
    int prec = 0;
    if (f.prec_present) {
      prec = f.prec;
      if (prec == 0 && u == 0) {
        bool old_zero = f.zero;
        f.zero = false;
        WritePadding(f.wid);
        f.zero = old_zero;
        return;
      }
    } else if (f.zero && f.wid_present) {
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;  // leave room for the sign
    }
    std::string rev;  // digits, least significant first
    do {
      rev.push_back(digits[u % static_cast<unsigned>(base)]);
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(rev.size()) < prec) rev.push_back('0');
    if (f.sharp) {
      switch (base) {
        case 2:
          rev += "b0";
          break;
        case 8:
          if (rev.back() != '0') rev.push_back('0');
          break;
        case 16:
          rev.push_back(digits[16]);
          rev.push_back('0');
          break;
        default:
          break;
      }
    }
    if (verb == 'O') rev += "o0";
    if (negative) {
      rev.push_back('-');
    } else if (f.plus) {
      rev.push_back('+');
    } else if (f.space) {
      rev.push_back(' ');
    }
    std::string s(rev.rbegin(), rev.rend());
    // Zero padding was already done through the precision.
    bool old_zero = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = old_zero;
  }

  std::string_view Truncate(std::string_view s) const {
    if (f.prec_present) {
      int n = f.prec;
      size_t i = 0;
      while (i < s.size()) {
        if (--n < 0) return s.substr(0, i);
        i += unicode::Decode(s.substr(i)).width;
      }
    }
    return s;
  }

  void FmtS(std::string_view s) { Pad(Truncate(s)); }

  void FmtSx(std::string_view s, std::string_view digits) {
    int length = static_cast<int>(s.size());
    if (f.prec_present && f.prec < length) length = f.prec;
    int width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      if (f.wid_present) WritePadding(f.wid);
      return;
    }
    if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
    if (f.sharp) {
      buf_.push_back('0');
      buf_.push_back(digits[16]);
    }
    for (int i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        buf_.push_back(' ');
        if (f.sharp) {
          buf_.push_back('0');
          buf_.push_back(digits[16]);
        }
      }
      auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
      buf_.push_back(digits[c >> 4]);
      buf_.push_back(digits[c & 0xF]);
    }
    if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
  }

  void FmtQ(std::string_view s) {
    s = Truncate(s);
    if (f.sharp && CanBackquote(s)) {
      std::string q = "`";
      q += s;
      q += "`";
      Pad(q);
      return;
    }
    Pad(f.plus ? QuoteToASCII(s) : Quote(s));
  }

  void FmtC(uint64_t c) {
    char32_t r = c > unicode::kMaxRune ? unicode::kRuneError : static_cast<char32_t>(c);
    std::string s;
    unicode::Append(s, r);
    Pad(s);
  }

  void FmtQc(uint64_t c) {
    char32_t r = c > unicode::kMaxRune ? unicode::kRuneError : static_cast<char32_t>(c);
    Pad(f.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
  }

  void FmtFloat(double v, char verb, int prec) {
    if (f.prec_present) prec = f.prec;
    std::string num = "+";
    AppendFloat(num, v, verb, prec);
    if (num[1] == '-' || num[1] == '+') {
      num.erase(0, 1);
    } else {
      num[0] = '+';
    }
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      // Infinities and NaN are never padded with zeros.
      bool old_zero = f.zero;
      f.zero = false;
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      Pad(num);
      f.zero = old_zero;
      return;
    }
    if (f.sharp && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool has_point = false;
      bool saw_nonzero = false;
      for (size_t i = 1; i < num.size(); ++i) {
        char c = num[i];
        if (c == '.') {
          has_point = true;
          continue;
        }
        if (c == 'p' || c == 'P') {
          tail = num.substr(i);
          num.resize(i);
          break;
        }
        if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
          tail = num.substr(i);
          num.resize(i);
          break;
        }
        saw_nonzero = saw_nonzero || c != '0';
        if (saw_nonzero) --digits;
      }
      if (!has_point) {
        if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
        num.push_back('.');
      }
      while (digits > 0) {
        num.push_back('0');
        --digits;
      }
      num += tail;
    }
    if (f.plus || num[0] != '+') {
      if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
        buf_.push_back(num[0]);
        WritePadding(f.wid - static_cast<int>(num.size()));
        buf_.append(num, 1, std::string::npos);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  std::string& buf_;
};

// A list or map being printed and the index of its next element.
struct Level {
  Value v;
  size_t idx;
};

// One formatting run (fmt's pp).
class Printer {
 public:
  Printer(std::string& buf, const PrintOptions& opts) : buf_(buf), fmt_(buf), opts_(opts) {}
  bool Over() const { return buf_.size() > opts_.limit; }

  void DoPrint(std::span<const Value> args, bool spaces, bool newline);
  void DoPrintf(std::string_view format, std::span<const Value> args);
  void PrintArg(const Value& arg, char32_t verb);

 private:
  void BadVerb(char32_t verb, const Value* v);
  void FmtBool(bool v, char32_t verb, const Value& operand);
  void FmtInteger(uint64_t v, bool is_signed, char32_t verb, const Value& operand);
  void FmtFloat(double v, char32_t verb, const Value& operand);
  void FmtComplex(double re, double im, char32_t verb, const Value& operand);
  void FmtString(std::string_view v, char32_t verb, const Value& operand);
  void FmtPointer(const Value& v, char32_t verb);
  // Prints a scalar or container that is not a nil operand.
  void PrintValue(const Value& v, char32_t verb);
  void PrintContainer(const Value& root, char32_t verb);
  void OpenContainer(const Value& v);
  void PrintElement(const Value& elem, char32_t verb, std::vector<Level>& stack);
  void ArgNumber(int& arg_num, std::string_view format, size_t& i, int num_args, bool& found);

  std::string& buf_;
  Formatter fmt_;
  const PrintOptions& opts_;
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

void Printer::BadVerb(char32_t verb, const Value* v) {
  buf_ += "%!";
  unicode::Append(buf_, verb);
  buf_.push_back('(');
  if (v != nullptr && !IsNilOperand(*v)) {
    buf_ += DynamicTypeName(*v);
    buf_.push_back('=');
    PrintValue(*v, 'v');
  } else {
    buf_ += "<nil>";
  }
  buf_.push_back(')');
}

void Printer::FmtBool(bool v, char32_t verb, const Value& operand) {
  if (verb == 't' || verb == 'v') {
    fmt_.FmtBoolean(v);
  } else {
    BadVerb(verb, &operand);
  }
}

void Printer::FmtInteger(uint64_t v, bool is_signed, char32_t verb, const Value& operand) {
  switch (verb) {
    case 'v':
      if (fmt_.f.sharp_v && !is_signed) {
        bool sharp = fmt_.f.sharp;
        fmt_.f.sharp = true;
        fmt_.FmtInteger(v, 16, false, 'v', kLDigits);
        fmt_.f.sharp = sharp;
      } else {
        fmt_.FmtInteger(v, 10, is_signed, verb, kLDigits);
      }
      return;
    case 'd':
      fmt_.FmtInteger(v, 10, is_signed, verb, kLDigits);
      return;
    case 'b':
      fmt_.FmtInteger(v, 2, is_signed, verb, kLDigits);
      return;
    case 'o':
    case 'O':
      fmt_.FmtInteger(v, 8, is_signed, verb, kLDigits);
      return;
    case 'x':
      fmt_.FmtInteger(v, 16, is_signed, verb, kLDigits);
      return;
    case 'X':
      fmt_.FmtInteger(v, 16, is_signed, verb, kUDigits);
      return;
    case 'c':
      fmt_.FmtC(v);
      return;
    case 'q':
      fmt_.FmtQc(v);
      return;
    case 'U':
      fmt_.FmtUnicode(v);
      return;
    default:
      BadVerb(verb, &operand);
  }
}

void Printer::FmtFloat(double v, char32_t verb, const Value& operand) {
  switch (verb) {
    case 'v':
      fmt_.FmtFloat(v, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      fmt_.FmtFloat(v, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'e':
    case 'E':
      fmt_.FmtFloat(v, static_cast<char>(verb), 6);
      return;
    case 'F':
      fmt_.FmtFloat(v, 'f', 6);
      return;
    default:
      BadVerb(verb, &operand);
  }
}

void Printer::FmtComplex(double re, double im, char32_t verb, const Value& operand) {
  switch (verb) {
    case 'v':
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      bool old_plus = fmt_.f.plus;
      buf_.push_back('(');
      FmtFloat(re, verb, operand);
      fmt_.f.plus = true;  // the imaginary part always has a sign
      FmtFloat(im, verb, operand);
      buf_ += "i)";
      fmt_.f.plus = old_plus;
      return;
    }
    default:
      BadVerb(verb, &operand);
  }
}

void Printer::FmtString(std::string_view v, char32_t verb, const Value& operand) {
  switch (verb) {
    case 'v':
      if (fmt_.f.sharp_v) {
        fmt_.FmtQ(v);
      } else {
        fmt_.FmtS(v);
      }
      return;
    case 's':
      fmt_.FmtS(v);
      return;
    case 'x':
      fmt_.FmtSx(v, kLDigits);
      return;
    case 'X':
      fmt_.FmtSx(v, kUDigits);
      return;
    case 'q':
      fmt_.FmtQ(v);
      return;
    default:
      BadVerb(verb, &operand);
  }
}

void Printer::FmtPointer(const Value& v, char32_t verb) {
  uintptr_t u;
  if (v.kind == Kind::kList) {
    // An empty list still has a non-nil backing array, as a decoded JSON array does.
    static const char kEmpty = 0;
    u = v.elems != nullptr ? reinterpret_cast<uintptr_t>(v.elems)
                           : reinterpret_cast<uintptr_t>(&kEmpty);
  } else if (v.kind == Kind::kMap) {
    u = reinterpret_cast<uintptr_t>(v.map);
  } else {
    BadVerb(verb, &v);
    return;
  }
  switch (verb) {
    case 'v':
    case 'p': {
      bool sharp = fmt_.f.sharp;
      fmt_.f.sharp = verb == 'v' ? true : !sharp;
      fmt_.FmtInteger(u, 16, false, 'v', kLDigits);
      fmt_.f.sharp = sharp;
      return;
    }
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FmtInteger(u, false, verb, v);
      return;
    default:
      BadVerb(verb, &v);
  }
}

void Printer::PrintArg(const Value& arg, char32_t verb) {
  if (IsNilOperand(arg)) {
    if (verb == 'T' || verb == 'v') {
      fmt_.Pad("<nil>");
    } else {
      BadVerb(verb, nullptr);
    }
    return;
  }
  if (verb == 'T') {
    fmt_.FmtS(DynamicTypeName(arg));
    return;
  }
  if (verb == 'p') {
    FmtPointer(arg, 'p');
    return;
  }
  if (verb == 'w' && (arg.kind == Kind::kList || arg.kind == Kind::kMap)) {
    BadVerb(verb, &arg);  // %w wants an error value
    return;
  }
  PrintValue(arg, verb);
}

void Printer::PrintValue(const Value& v, char32_t verb) {
  switch (v.kind) {
    case Kind::kInvalid:
    case Kind::kNil:
      buf_ += "<nil>";
      return;
    case Kind::kBool:
      FmtBool(v.b, verb, v);
      return;
    case Kind::kInt:
      FmtInteger(static_cast<uint64_t>(v.i), true, verb, v);
      return;
    case Kind::kUint8:
      FmtInteger(static_cast<uint64_t>(v.i), false, verb, v);
      return;
    case Kind::kFloat:
      if (opts_.exact_integers && (verb == 'v' || verb == 'd') && v.ExactInteger()) {
        FmtInteger(static_cast<uint64_t>(static_cast<int64_t>(v.f)), true, 'd', v);
        return;
      }
      FmtFloat(v.f, verb, v);
      return;
    case Kind::kComplex:
      FmtComplex(v.f, v.im, verb, v);
      return;
    case Kind::kString:
      FmtString(v.s, verb, v);
      return;
    case Kind::kList:
    case Kind::kMap:
      PrintContainer(v, verb);
      return;
  }
}

void Printer::OpenContainer(const Value& v) {
  if (v.kind == Kind::kList) {
    buf_ += fmt_.f.sharp_v ? "[]interface {}{" : "[";
  } else {
    buf_ += fmt_.f.sharp_v ? "map[string]interface {}{" : "map[";
  }
}

// Lists and maps nest as deep as the data; walk them with an explicit stack.
void Printer::PrintContainer(const Value& root, char32_t verb) {
  std::vector<Level> stack;
  OpenContainer(root);
  stack.push_back({root, 0});
  while (!stack.empty() && !Over()) {
    Level& top = stack.back();
    size_t n = top.v.kind == Kind::kList ? top.v.len : top.v.map->size();
    if (top.idx == n) {
      buf_.push_back(fmt_.f.sharp_v ? '}' : ']');
      stack.pop_back();
      continue;
    }
    size_t i = top.idx++;
    if (i > 0) buf_ += fmt_.f.sharp_v ? ", " : " ";
    Value elem;
    if (top.v.kind == Kind::kList) {
      elem = Value::FromJson(top.v.elems[i]);
    } else {
      const auto& entry = *(top.v.map->begin() + static_cast<std::ptrdiff_t>(i));
      FmtString(entry.first, verb, Value::StringView(entry.first));
      buf_.push_back(':');
      elem = Value::FromJson(entry.second);
    }
    PrintElement(elem, verb, stack);  // may push, invalidating `top`
  }
}

void Printer::PrintElement(const Value& elem, char32_t verb, std::vector<Level>& stack) {
  if (elem.kind == Kind::kNil) {
    buf_ += fmt_.f.sharp_v ? "interface {}(nil)" : "<nil>";
    return;
  }
  Value v = elem.Concrete();
  if (v.kind == Kind::kList || v.kind == Kind::kMap) {
    OpenContainer(v);
    stack.push_back({v, 0});
    return;
  }
  PrintValue(v, verb);
}

void Printer::DoPrint(std::span<const Value> args, bool spaces, bool newline) {
  bool prev_string = false;
  for (size_t i = 0; i < args.size() && !Over(); ++i) {
    bool is_string = args[i].kind == Kind::kString;
    if (i > 0 && (spaces || (!is_string && !prev_string))) buf_.push_back(' ');
    fmt_.f = Flags{};
    PrintArg(args[i], 'v');
    prev_string = is_string;
  }
  if (newline) buf_.push_back('\n');
}

namespace {

// Leading decimal number of format[start:end] as fmt parses widths.
bool ParseNum(std::string_view format, size_t start, size_t end, int* num, size_t* newi) {
  *num = 0;
  bool isnum = false;
  if (start >= end) {
    *newi = end;
    return false;
  }
  size_t i = start;
  for (; i < end && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (TooLarge(*num)) {
      *num = 0;
      *newi = end;
      return false;  // absurdly long number
    }
    *num = *num * 10 + (format[i] - '0');
    isnum = true;
  }
  *newi = i;
  return isnum;
}

// "[n]" at the start of format: zero-based index, bytes consumed, and whether it parsed.
void ParseArgNumber(std::string_view format, int* index, size_t* wid, bool* ok) {
  *index = 0;
  *ok = false;
  *wid = 1;
  if (format.size() < 3) return;
  for (size_t i = 1; i < format.size(); ++i) {
    if (format[i] == ']') {
      int width;
      size_t newi;
      bool isnum = ParseNum(format, 1, i, &width, &newi);
      if (!isnum || newi != i) {
        *wid = i + 1;
        return;
      }
      *index = width - 1;
      *wid = i + 1;
      *ok = true;
      return;
    }
  }
}

bool IntFromArg(std::span<const Value> args, int& arg_num, int* num) {
  bool is_int = false;
  *num = 0;
  if (arg_num < static_cast<int>(args.size())) {
    const Value& a = args[static_cast<size_t>(arg_num)];
    if (a.kind == Kind::kInt || a.kind == Kind::kUint8) {
      *num = static_cast<int>(a.i);
      is_int = static_cast<int64_t>(*num) == a.i;
      if (TooLarge(a.i)) is_int = false;
    }
    ++arg_num;
    if (!is_int) *num = 0;
  }
  return is_int;
}

}  // namespace

void Printer::ArgNumber(int& arg_num, std::string_view format, size_t& i, int num_args,
                        bool& found) {
  found = false;
  if (format.size() <= i || format[i] != '[') return;
  reordered_ = true;
  int index;
  size_t wid;
  bool ok;
  ParseArgNumber(format.substr(i), &index, &wid, &ok);
  if (ok && index >= 0 && index < num_args) {
    arg_num = index;
    i += wid;
    found = true;
    return;
  }
  good_arg_num_ = false;
  i += wid;
  found = ok;
}

void Printer::DoPrintf(std::string_view format, std::span<const Value> args) {
  size_t end = format.size();
  int arg_num = 0;
  bool after_index = false;
  int nargs = static_cast<int>(args.size());
  reordered_ = false;
  size_t i = 0;
  while (i < end && !Over()) {
    good_arg_num_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format, lasti, i - lasti);
    if (i >= end) break;
    ++i;  // skip '%'
    fmt_.f = Flags{};
    bool simple_done = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        fmt_.f.sharp = true;
      } else if (c == '0') {
        fmt_.f.zero = !fmt_.f.minus;  // zero padding only to the left
      } else if (c == '+') {
        fmt_.f.plus = true;
      } else if (c == '-') {
        fmt_.f.minus = true;
        fmt_.f.zero = false;
      } else if (c == ' ') {
        fmt_.f.space = true;
      } else {
        // Fast path: a lower-case verb right after the flags.
        if (c >= 'a' && c <= 'z' && arg_num < nargs) {
          // Only %v turns + and # into its own flags; %w outside an error-wrapping call is a bad
          // verb that prints its operand with + and # as plain flags.
          if (c == 'v') {
            fmt_.f.sharp_v = fmt_.f.sharp;
            fmt_.f.sharp = false;
            fmt_.f.plus_v = fmt_.f.plus;
            fmt_.f.plus = false;
          }
          PrintArg(args[static_cast<size_t>(arg_num)], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    ArgNumber(arg_num, format, i, nargs, after_index);

    if (i < end && format[i] == '*') {
      ++i;
      fmt_.f.wid_present = IntFromArg(args, arg_num, &fmt_.f.wid);
      if (!fmt_.f.wid_present) buf_ += "%!(BADWIDTH)";
      if (fmt_.f.wid < 0) {
        fmt_.f.wid = -fmt_.f.wid;
        fmt_.f.minus = true;
        fmt_.f.zero = false;
      }
      after_index = false;
    } else {
      size_t newi;
      fmt_.f.wid_present = ParseNum(format, i, end, &fmt_.f.wid, &newi);
      i = newi;
      if (after_index && fmt_.f.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ArgNumber(arg_num, format, i, nargs, after_index);
      if (i < end && format[i] == '*') {
        ++i;
        fmt_.f.prec_present = IntFromArg(args, arg_num, &fmt_.f.prec);
        if (fmt_.f.prec < 0) {
          fmt_.f.prec = 0;
          fmt_.f.prec_present = false;
        }
        if (!fmt_.f.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        size_t newi;
        fmt_.f.prec_present = ParseNum(format, i, end, &fmt_.f.prec, &newi);
        i = newi;
        if (!fmt_.f.prec_present) {
          fmt_.f.prec = 0;
          fmt_.f.prec_present = true;
        }
      }
    }

    if (!after_index) ArgNumber(arg_num, format, i, nargs, after_index);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      unicode::Decoded d = unicode::Decode(format.substr(i));
      verb = d.rune;
      size = d.width;
    }
    i += size;

    if (verb == '%') {
      buf_.push_back('%');  // takes no operand and ignores width and precision
    } else if (!good_arg_num_) {
      buf_ += "%!";
      unicode::Append(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= nargs) {
      buf_ += "%!";
      unicode::Append(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {  // not %w: see the fast path above
        fmt_.f.sharp_v = fmt_.f.sharp;
        fmt_.f.sharp = false;
        fmt_.f.plus_v = fmt_.f.plus;
        fmt_.f.plus = false;
      }
      PrintArg(args[static_cast<size_t>(arg_num)], verb);
      ++arg_num;
    }
  }

  // Report unused operands unless the format picked operands by index.
  if (!reordered_ && arg_num < nargs) {
    fmt_.f = Flags{};
    buf_ += "%!(EXTRA ";
    for (int k = arg_num; k < nargs; ++k) {
      if (k > arg_num) buf_ += ", ";
      const Value& a = args[static_cast<size_t>(k)];
      if (IsNilOperand(a)) {
        buf_ += "<nil>";
      } else {
        buf_ += DynamicTypeName(a);
        buf_.push_back('=');
        PrintArg(a, 'v');
      }
    }
    buf_.push_back(')');
  }
}

}  // namespace

bool Sprint(std::string& out, std::span<const Value> args, const PrintOptions& opts) {
  Printer p(out, opts);
  p.DoPrint(args, false, false);
  return !p.Over();
}

bool Sprintln(std::string& out, std::span<const Value> args, const PrintOptions& opts) {
  Printer p(out, opts);
  p.DoPrint(args, true, true);
  return !p.Over();
}

bool Sprintf(std::string& out, std::string_view format, std::span<const Value> args,
             const PrintOptions& opts) {
  Printer p(out, opts);
  p.DoPrintf(format, args);
  return !p.Over();
}

bool PrintV(std::string& out, const Value& v, const PrintOptions& opts) {
  Printer p(out, opts);
  p.PrintArg(v, 'v');
  return !p.Over();
}

}  // namespace tmpl
