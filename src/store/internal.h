// Internal to the store module: helpers shared by the operation files.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace store {

// "<prefix>: <cause>" as an unexpected value.
inline std::unexpected<base::Error> fail(std::string_view prefix, const base::Error& cause) {
  return base::FailWrap(prefix, cause);
}

// A raw JSON value as a statement argument: absent stays absent (NULL), present is
// compacted; text that is not JSON fails.
Result<std::optional<std::string>> marshalJSON(const std::optional<std::string>& raw);

// The columns of model::MessageLog, for SELECT lists (the table also holds a delivery's
// lease), and the rows of such a SELECT as records.
extern const std::string_view kMessageLogColumns;
Result<std::vector<model::MessageLog>> scanMessageLogs(const sql::Rows& rows);

// An instant as the text of a DATETIME(6) in the local zone, the zone the stored times are
// read back in: "2026-01-02 03:04:05.000000".
std::string localDateTime(const base::Time& t);

// The bounds of a query on created_at: " AND created_at >= ?" for since and " AND created_at
// < ?" for until, when given, appended to where with their arguments, whose texts live in
// *texts until the statement has run.
void whereCreatedIn(std::string& where, std::vector<sql::Arg>& args,
                    std::array<std::string, 2>* texts, const std::optional<base::Time>& since,
                    const std::optional<base::Time>& until);

// Writes the audit row of a change on its transaction; inserted_id: the id the change's
// INSERT made (the audit's object when it names none).
Status writeAudit(sql::Tx& tx, const Audit& audit, int64_t inserted_id);

// Sets *out from the column when the result has it; a field without a column keeps its value.
template <class T>
Status scanField(const sql::Row& row, std::string_view column, T* out) {
  if (!row.Has(column)) return {};
  return row.Scan(column, out);
}

// Runs read through group (see base::SharedRead): shared with the concurrent callers of the
// same key unless ctx is already cancelled, which fails the statement the usual way.
template <class T, class Read>
Result<T> sharedRead(base::SharedRead<Result<T>>& group, const Ctx& ctx, const std::string& key,
                     const Read& read) {
  if (ctx.Cancelled()) return read(ctx);
  return group.Get(key, [&] { return read(Ctx::Background()); });
}

}  // namespace store
