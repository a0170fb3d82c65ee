// Silences: written by the administrator, read on every notification that passed its rule's
// conditions.
#include <limits>

#include "store/internal.h"

namespace store {

namespace {

constexpr std::string_view kSilenceColumns =
    "id, source_name, event, conditions, starts_at_us, ends_at_us, comment, created_at";

int64_t Micros(const base::Time& t) { return t.unix_sec * 1'000'000 + t.nsec / 1000; }

base::Time FromMicros(int64_t us) {
  base::Time t;
  t.unix_sec = us / 1'000'000;
  int64_t rest = us % 1'000'000;
  if (rest < 0) rest += 1'000'000, --t.unix_sec;
  t.nsec = static_cast<int32_t>(rest * 1000);
  return t;
}

Result<std::vector<model::Silence>> scanSilences(const sql::Rows& rows, int64_t now_us) {
  std::vector<model::Silence> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    sql::Row r = rows[i];
    model::Silence& s = out.emplace_back();
    int64_t starts = 0, ends = 0;
    for (Status st : {r.ScanAt(0, &s.ID), r.ScanAt(1, &s.SourceName), r.ScanAt(2, &s.Event),
                      r.ScanAt(3, &s.Conditions), r.ScanAt(4, &starts), r.ScanAt(5, &ends),
                      r.ScanAt(6, &s.Comment), r.ScanAt(7, &s.CreatedAt)}) {
      if (!st) return std::unexpected(st.error());
    }
    s.StartsAt = FromMicros(starts);
    s.EndsAt = FromMicros(ends);
    s.Active = starts <= now_us && now_us < ends;
  }
  return out;
}

}  // namespace

Status Store::CreateSilence(const Ctx& ctx, model::Silence& s, const Audit* audit) {
  auto conditions = marshalJSON(s.Conditions);
  if (!conditions) return fail("marshal conditions", conditions.error());
  auto r = execAudited(
      ctx,
      "INSERT INTO silence (source_name, event, conditions, starts_at_us, "
      "ends_at_us, comment) VALUES (?, ?, ?, ?, ?, ?)",
      {s.SourceName, s.Event, *conditions, Micros(s.StartsAt), Micros(s.EndsAt), s.Comment}, audit);
  if (!r) return fail("create silence", r.error());
  s.ID = r->last_insert_id;
  return {};
}

Result<model::Silence> Store::GetSilence(const Ctx& ctx, int64_t id) {
  const std::string prefix = "get silence " + std::to_string(id);
  const int64_t now = Micros(base::Time::Now());
  auto rows = db_->Query(
      ctx, "SELECT " + std::string(kSilenceColumns) + " FROM silence WHERE id = ?", {id});
  if (!rows) return fail(prefix, rows.error());
  if (rows->empty()) return fail(prefix, sql::NoRows());
  auto list = scanSilences(*rows, now);
  if (!list) return fail(prefix, list.error());
  return std::move(list->front());
}

Result<SilencePage> Store::ListSilences(const Ctx& ctx, int64_t page, int64_t page_size) {
  if (page <= 0) page = 1;
  if (page_size <= 0) page_size = 20;
  const int64_t now = Micros(base::Time::Now());
  SilencePage out;
  auto count = db_->Query(ctx, "SELECT COUNT(*) FROM silence");
  if (!count) return fail("list silences", count.error());
  if (auto st = (*count)[0].ScanAt(0, &out.Total); !st) return fail("list silences", st.error());
  if (page - 1 > std::numeric_limits<int64_t>::max() / page_size) return out;
  // Those not yet ended first, the latest made first; then the expired, the last to end first.
  auto rows = db_->Query(ctx,
                         "SELECT " + std::string(kSilenceColumns) +
                             " FROM silence ORDER BY ends_at_us > ? DESC, "
                             "IF(ends_at_us > ?, id, ends_at_us) DESC, id DESC LIMIT ? OFFSET ?",
                         {now, now, page_size, (page - 1) * page_size});
  if (!rows) return fail("list silences", rows.error());
  auto list = scanSilences(*rows, now);
  if (!list) return fail("list silences", list.error());
  out.Silences = std::move(*list);
  return out;
}

Status Store::ExpireSilence(const Ctx& ctx, int64_t id, const Audit* audit) {
  const int64_t now = Micros(base::Time::Now());
  // One that has not started yet ends before it starts: both bounds move to now.
  auto r = execAudited(ctx,
                       "UPDATE silence SET ends_at_us = LEAST(ends_at_us, ?), starts_at_us = "
                       "LEAST(starts_at_us, ?) WHERE id = ?",
                       {now, now, id}, audit);
  if (!r) return fail("expire silence " + std::to_string(id), r.error());
  return {};
}

Result<std::vector<model::Silence>> Store::ActiveSilences(const Ctx& ctx,
                                                          std::string_view source_name,
                                                          std::string_view event) {
  auto read = [&](const Ctx& c) -> Result<std::vector<model::Silence>> {
    // The clock is read when the statement starts, after every caller sharing it arrived.
    const int64_t now = Micros(base::Time::Now());
    auto rows = db_->Query(c,
                           "SELECT " + std::string(kSilenceColumns) +
                               " FROM silence WHERE ends_at_us > ? AND starts_at_us <= ? AND "
                               "source_name IN ('', ?) AND event IN ('', ?) ORDER BY id",
                           {now, now, source_name, event});
    if (!rows) return fail("get active silences", rows.error());
    auto list = scanSilences(*rows, now);
    if (!list) return fail("get active silences", list.error());
    return list;
  };
  std::string key(source_name);
  key.push_back('\0');
  key.append(event);
  return sharedRead(silences_, ctx, key, read);
}

}  // namespace store
