/*
 * Tests for the sql package's value types and parsing, run without a server: Arg kinds for bound
 * parameters, Row::Scan converting cells by column name into int64, string, optional string and
 * base::Time, the exact error texts from Scan and RequireKnownColumns, NoRows surviving
 * base::Wrap, and ParseServerVersion reading a server greeting. The RowScan fixture builds one
 * Rows value whose single row holds an integer, text, a NULL, a datetime, numeric and non-numeric
 * text and an all-zero date, and each fixture test scans columns of that row.
 */
#include "sql/sql.h"

#include <gtest/gtest.h>

namespace sql {
namespace {

// These build Cell values by hand, filled the way QueryOn fills them from a fetched row; a default
// Cell{} stands for SQL NULL.
Cell Int(int64_t v) {
  Cell c;
  c.kind = Cell::Kind::Int;
  c.i = v;
  return c;
}
Cell Text(std::string s) {
  Cell c;
  c.kind = Cell::Kind::Text;
  c.s = std::move(s);
  return c;
}
// Fields are narrowed to int16_t as in Cell, and micro holds microseconds, so 250000 is a quarter
// second.
Cell Date(int y, int mo, int d, int h, int mi, int s, int us) {
  Cell c;
  c.kind = Cell::Kind::DateTime;
  c.year = static_cast<int16_t>(y);
  c.month = static_cast<int16_t>(mo);
  c.day = static_cast<int16_t>(d);
  c.hour = static_cast<int16_t>(h);
  c.minute = static_cast<int16_t>(mi);
  c.second = static_cast<int16_t>(s);
  c.micro = us;
  return c;
}

TEST(Arg, Kinds) {
  std::optional<std::string> none, some = "x";
  EXPECT_EQ(Arg(nullptr).kind(), Arg::Kind::Null);
  EXPECT_EQ(Arg(none).kind(), Arg::Kind::Null);
  EXPECT_EQ(Arg(some).text(), "x");
  EXPECT_EQ(Arg(7).int_value(), 7);
  EXPECT_EQ(Arg(int64_t{-9}).int_value(), -9);
  EXPECT_EQ(Arg("abc").kind(), Arg::Kind::Text);
  EXPECT_EQ(Arg(std::string("")).kind(), Arg::Kind::Text);  // empty text is not NULL
}

class RowScan : public ::testing::Test {
 protected:
  Rows rows{{"id", "name", "note", "created_at", "num_text", "bad_num", "zero_date"},
            {{Int(42), Text("a<b"), Cell{}, Date(2024, 3, 1, 12, 30, 5, 250000), Text("-17"),
              Text("12x"), Date(0, 0, 0, 0, 0, 0, 0)}}};
  Row row = rows[0];
};

TEST_F(RowScan, ConvertsByColumnName) {
  int64_t id = 0, num = 0;
  std::string name, id_text;
  // note starts non-empty so the test proves that scanning NULL into an optional resets it.
  std::optional<std::string> note = "stale";
  // zero starts at the current time so only the scan can make it zero.
  base::Time created, zero = base::Time::Now();
  ASSERT_TRUE(row.Scan("id", &id));
  ASSERT_TRUE(row.Scan("name", &name));
  ASSERT_TRUE(row.Scan("note", &note));
  ASSERT_TRUE(row.Scan("created_at", &created));
  // Text holding a signed decimal converts to int64, and an Int column converts to its decimal
  // text, as the id_text check shows.
  ASSERT_TRUE(row.Scan("num_text", &num));
  ASSERT_TRUE(row.Scan("id", &id_text));
  ASSERT_TRUE(row.Scan("zero_date", &zero));
  EXPECT_EQ(id, 42);
  EXPECT_EQ(name, "a<b");
  EXPECT_FALSE(note.has_value());
  // The expected time is built in local time from nanoseconds: the cell's 250000 microseconds
  // become 250000000.
  EXPECT_EQ(created, base::Time::FromLocal(2024, 3, 1, 12, 30, 5, 250000000));
  EXPECT_EQ(num, -17);
  EXPECT_EQ(id_text, "42");
  // An all-zero date scans to the zero time instead of failing.
  EXPECT_TRUE(zero.IsZero());
}

TEST_F(RowScan, Failures) {
  int64_t i = 0;
  std::string s;
  base::Time t;
  struct Case {
    Status got;
    std::string want;
  } cases[] = {
      {row.Scan("note", &s),
       "sql: Scan error on column index 2, name \"note\": converting NULL to string is "
       "unsupported"},
      {row.Scan("note", &i),
       "sql: Scan error on column index 2, name \"note\": converting NULL to int64 is "
       "unsupported"},
      {row.Scan("note", &t),
       "sql: Scan error on column index 2, name \"note\": converting NULL to time is "
       "unsupported"},
      {row.Scan("bad_num", &i),
       "sql: Scan error on column index 5, name \"bad_num\": converting \"12x\" to int64: "
       "invalid syntax"},
      {row.Scan("missing", &i), "sql: no column \"missing\" in result"},
  };
  // Each case must fail with exactly its message; the column index counts from zero in the header,
  // so note is 2 and bad_num is 5.
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message, c.want);
  }
  // Text that is not a date fails to scan into a time; its message is not checked.
  EXPECT_FALSE(row.Scan("name", &t));
}

TEST_F(RowScan, UnknownColumnFailsTheRecord) {
  // The first list names every result column plus an extra destination field and passes, since
  // only result columns lacking a destination are refused; the second lacks note, the first such
  // column, which the error names with the type label.
  EXPECT_TRUE(rows.RequireKnownColumns(
      {"id", "name", "note", "created_at", "num_text", "bad_num", "zero_date", "unused_field"},
      "model.X"));
  auto st = rows.RequireKnownColumns({"id", "name"}, "model.Source");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "missing destination name note in *model.Source");
}

TEST(Rows, NoRowsErrorIsRecognisedThroughWraps) {
  // The not-found check still sees NoRows under two layers of wrapping, and each wrap prefixes its
  // context followed by a colon.
  base::Error e = base::Wrap("match rule", base::Wrap("get source 3", NoRows()));
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_EQ(e.message, "match rule: get source 3: sql: no rows in result set");
}

// Which servers are taken to understand INSERT ... RETURNING, from their greeting's text.
TEST(ServerVersion, FromGreeting) {
  // The cases show that a leading 5.5.5- is dropped before a MariaDB version, the number is
  // major*10000+minor*100+patch (10.11.6 gives 101106), a version without three numeric parts
  // gives 0, and RETURNING holds for MariaDB from 10.5.0 up but not for 10.4.32 or any non-MariaDB
  // server.
  struct Case {
    std::string text;
    std::string version;
    int64_t number;
    bool mariadb;
    bool returning;
  } cases[] = {
      {"10.11.6-MariaDB-0+deb12u1", "10.11.6-MariaDB-0+deb12u1", 101106, true, true},
      {"5.5.5-10.11.6-MariaDB-log", "10.11.6-MariaDB-log", 101106, true, true},
      {"10.5.0-MariaDB", "10.5.0-MariaDB", 100500, true, true},
      {"11.4.2-MariaDB", "11.4.2-MariaDB", 110402, true, true},
      {"10.4.32-MariaDB", "10.4.32-MariaDB", 100432, true, false},
      {"5.5.5-10.3.39-MariaDB-0+deb10u1", "10.3.39-MariaDB-0+deb10u1", 100339, true, false},
      {"8.0.36-0ubuntu0.22.04.1", "8.0.36-0ubuntu0.22.04.1", 80036, false, false},
      {"8.4.0", "8.4.0", 80400, false, false},
      {"5.5.5", "5.5.5", 50505, false, false},
      {"MariaDB", "MariaDB", 0, true, false},
      {"10.11-MariaDB", "10.11-MariaDB", 0, true, false},
      {"", "", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerInfo got = ParseServerVersion(c.text);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.number, c.number);
    EXPECT_EQ(got.mariadb, c.mariadb);
    EXPECT_EQ(got.InsertReturning(), c.returning);
  }
}

}  // namespace
}  // namespace sql
