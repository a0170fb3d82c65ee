// Reading buffered rows into typed values by column name.
#include <charconv>
#include <cstdio>
#include <string>

#include "sql/sql.h"

namespace sql {

namespace {

base::Error ScanError(size_t col, std::string_view name, std::string_view what) {
  std::string m = "sql: Scan error on column index " + std::to_string(col) + ", name \"";
  m.append(name).append("\": ").append(what);
  return base::Error{std::move(m), base::ErrorKind::kInternal};
}

}  // namespace

std::optional<size_t> Rows::Find(std::string_view column) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == column) return i;
  }
  return std::nullopt;
}

Status Rows::RequireKnownColumns(std::initializer_list<std::string_view> fields,
                                 std::string_view record) const {
  for (const std::string& c : columns_) {
    bool known = false;
    for (std::string_view f : fields) known = known || f == c;
    if (!known) {
      std::string m = "missing destination name " + c + " in *";
      m.append(record);
      return base::Fail(std::move(m));
    }
  }
  return {};
}

bool Row::Has(std::string_view column) const { return rows_->Find(column).has_value(); }

const Cell& Row::cell(size_t col) const { return rows_->rows_[index_][col]; }

Result<size_t> Row::Column(std::string_view column) const {
  if (auto i = rows_->Find(column)) return *i;
  std::string m = "sql: no column \"";
  m.append(column).append("\" in result");
  return base::Fail(std::move(m));
}

Status Row::Scan(std::string_view column, int64_t* out) const {
  auto i = Column(column);
  if (!i) return std::unexpected(i.error());
  return ScanAt(*i, out);
}

Status Row::Scan(std::string_view column, std::string* out) const {
  auto i = Column(column);
  if (!i) return std::unexpected(i.error());
  return ScanAt(*i, out);
}

Status Row::Scan(std::string_view column, std::optional<std::string>* out) const {
  auto i = Column(column);
  if (!i) return std::unexpected(i.error());
  return ScanAt(*i, out);
}

Status Row::Scan(std::string_view column, base::Time* out) const {
  auto i = Column(column);
  if (!i) return std::unexpected(i.error());
  return ScanAt(*i, out);
}

Status Row::ScanAt(size_t col, int64_t* out) const {
  const Cell& c = cell(col);
  const std::string& name = rows_->columns_[col];
  switch (c.kind) {
    case Cell::Kind::Int:
      *out = c.i;
      return {};
    case Cell::Kind::Uint:
      return std::unexpected(ScanError(col, name,
                                       "converting unsigned value " +
                                           std::to_string(static_cast<uint64_t>(c.i)) +
                                           " to int64: value out of range"));
    case Cell::Kind::Text: {
      int64_t v = 0;
      const char* b = c.s.data();
      const char* e = b + c.s.size();
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec == std::errc::result_out_of_range) {
        return std::unexpected(
            ScanError(col, name, "converting \"" + c.s + "\" to int64: value out of range"));
      }
      if (ec != std::errc() || p != e || c.s.empty()) {
        return std::unexpected(
            ScanError(col, name, "converting \"" + c.s + "\" to int64: invalid syntax"));
      }
      *out = v;
      return {};
    }
    case Cell::Kind::DateTime:
      return std::unexpected(
          ScanError(col, name, "unsupported Scan, storing a date-time into type int64"));
    case Cell::Kind::Null:
      break;
  }
  return std::unexpected(ScanError(col, name, "converting NULL to int64 is unsupported"));
}

Status Row::ScanAt(size_t col, std::string* out) const {
  const Cell& c = cell(col);
  switch (c.kind) {
    case Cell::Kind::Text:
      *out = c.s;
      return {};
    case Cell::Kind::Int:
      *out = std::to_string(c.i);
      return {};
    case Cell::Kind::Uint:
      *out = std::to_string(static_cast<uint64_t>(c.i));
      return {};
    case Cell::Kind::DateTime: {
      char buf[40];
      int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month,
                            c.day, c.hour, c.minute, c.second);
      if (c.micro != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06d", c.micro);
      out->assign(buf, static_cast<size_t>(n));
      return {};
    }
    case Cell::Kind::Null:
      break;
  }
  return std::unexpected(
      ScanError(col, rows_->columns_[col], "converting NULL to string is unsupported"));
}

Status Row::ScanAt(size_t col, std::optional<std::string>* out) const {
  if (cell(col).kind == Cell::Kind::Null) {
    out->reset();
    return {};
  }
  std::string s;
  if (auto st = ScanAt(col, &s); !st) return st;
  *out = std::move(s);
  return {};
}

Status Row::Scan(std::string_view column, std::optional<int64_t>* out) const {
  auto i = Column(column);
  if (!i) return std::unexpected(i.error());
  return ScanAt(*i, out);
}

Status Row::ScanAt(size_t col, std::optional<int64_t>* out) const {
  if (cell(col).kind == Cell::Kind::Null) {
    out->reset();
    return {};
  }
  int64_t v = 0;
  if (auto st = ScanAt(col, &v); !st) return st;
  *out = v;
  return {};
}

Status Row::ScanAt(size_t col, base::Time* out) const {
  const Cell& c = cell(col);
  if (c.kind == Cell::Kind::DateTime) {
    if (c.year == 0 && c.month == 0 && c.day == 0) {
      *out = base::Time{};  // the zero date
    } else {
      *out =
          base::Time::FromLocal(c.year, c.month, c.day, c.hour, c.minute, c.second, c.micro * 1000);
    }
    return {};
  }
  const std::string& name = rows_->columns_[col];
  if (c.kind == Cell::Kind::Null) {
    return std::unexpected(ScanError(col, name, "converting NULL to time is unsupported"));
  }
  return std::unexpected(
      ScanError(col, name, "unsupported Scan, storing a non-date-time value into type time"));
}

}  // namespace sql
