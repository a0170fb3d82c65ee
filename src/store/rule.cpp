// Rules and their channel links; a rule and its links are written in one transaction.
#include <array>

#include "store/internal.h"

namespace store {

namespace {

// The eight columns of a rule query in statement order. Conditions that are NULL, empty or
// the text null mean the rule has none.
Result<model::Rule> scanRule(const sql::Row& r) {
  model::Rule rule;
  std::optional<std::string> conditions;
  for (Status st :
       {r.ScanAt(0, &rule.ID), r.ScanAt(1, &rule.SourceID), r.ScanAt(2, &rule.Event),
        r.ScanAt(3, &rule.TemplateID), r.ScanAt(4, &conditions), r.ScanAt(5, &rule.Enabled),
        r.ScanAt(6, &rule.CreatedAt), r.ScanAt(7, &rule.UpdatedAt)}) {
    if (!st) return std::unexpected(st.error());
  }
  if (conditions && !conditions->empty() && *conditions != "null") {
    rule.Conditions = std::move(conditions);
  }
  return rule;
}

// Stops at the first row that cannot be read and returns its error as it is.
Result<std::vector<model::Rule>> scanRules(const sql::Rows& rows) {
  std::vector<model::Rule> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto r = scanRule(rows[i]);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<model::Rule> firstRule(const Result<sql::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(sql::NoRows());
  return scanRule((*rows)[0]);
}

Status addLinks(sql::Tx& tx, int64_t rule_id, const std::vector<int64_t>& channel_ids) {
  for (int64_t channel_id : channel_ids) {
    auto r = tx.Exec("INSERT INTO rule_channel (rule_id, channel_id, enabled) VALUES (?, ?, 1)",
                     {rule_id, channel_id});
    if (!r) return fail("add rule_channel", r.error());
  }
  return {};
}

}  // namespace

Status Store::CreateRule(const Ctx& ctx, model::Rule& r,
                         const std::optional<std::vector<int64_t>>& channel_ids,
                         const Audit* audit) {
  auto tx = db_->Begin(ctx);
  if (!tx) return fail("begin tx", tx.error());
  // From here on, every way out rolls the transaction back unless it committed.
  auto conditions = marshalJSON(r.Conditions);
  if (!conditions) return fail("marshal conditions", conditions.error());
  auto res = tx->Exec(
      "INSERT INTO rule (source_id, event, template_id, conditions, enabled) VALUES (?, ?, ?, ?, "
      "?)",
      {r.SourceID, r.Event, r.TemplateID, *conditions, r.Enabled});
  if (!res) return fail("create rule", res.error());
  r.ID = res->last_insert_id;
  if (channel_ids) {
    if (auto st = addLinks(*tx, r.ID, *channel_ids); !st) return st;
  }
  if (audit != nullptr) {
    if (auto st = writeAudit(*tx, *audit, r.ID); !st) return st;
  }
  return tx->Commit();
}

Result<model::Rule> Store::GetRule(const Ctx& ctx, int64_t id) {
  auto r = firstRule(db_->Query(ctx,
                                "SELECT id, source_id, event, template_id, conditions, enabled, "
                                "created_at, updated_at FROM rule WHERE id = ?",
                                {id}));
  if (!r) return fail("get rule " + std::to_string(id), r.error());
  return r;
}

Result<model::Rule> Store::GetRuleBySourceEvent(const Ctx& ctx, int64_t source_id,
                                                std::string_view event) {
  auto r = firstRule(db_->Query(ctx,
                                "SELECT id, source_id, event, template_id, conditions, enabled, "
                                "created_at, updated_at FROM rule WHERE source_id = ? AND event = "
                                "? AND enabled = 1",
                                {source_id, event}));
  if (!r) return fail("get rule by source+event", r.error());
  return r;
}

Result<std::vector<model::Rule>> Store::ListRules(const Ctx& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT id, source_id, event, template_id, conditions, enabled, "
                         "created_at, updated_at FROM rule ORDER BY id");
  if (!rows) return fail("list rules", rows.error());
  return scanRules(*rows);
}

Status Store::UpdateRule(const Ctx& ctx, int64_t id, const model::Rule& r,
                         const std::optional<std::vector<int64_t>>& channel_ids,
                         const Audit* audit) {
  auto tx = db_->Begin(ctx);
  if (!tx) return fail("begin tx", tx.error());
  // From here on, every way out rolls the transaction back unless it committed.
  auto conditions = marshalJSON(r.Conditions);
  if (!conditions) return fail("marshal conditions", conditions.error());
  auto res = tx->Exec(
      "UPDATE rule SET source_id=?, event=?, template_id=?, conditions=?, enabled=? WHERE id=?",
      {r.SourceID, r.Event, r.TemplateID, *conditions, r.Enabled, id});
  if (!res) return fail("update rule", res.error());
  if (channel_ids) {
    auto del = tx->Exec("DELETE FROM rule_channel WHERE rule_id = ?", {id});
    if (!del) return fail("delete rule channels", del.error());
    if (auto st = addLinks(*tx, id, *channel_ids); !st) return st;
  }
  if (audit != nullptr) {
    if (auto st = writeAudit(*tx, *audit, id); !st) return st;
  }
  return tx->Commit();
}

Status Store::DeleteRule(const Ctx& ctx, int64_t id, const Audit* audit) {
  auto r = execAudited(ctx, "DELETE FROM rule WHERE id = ?", {id}, audit);
  if (!r) return fail("delete rule " + std::to_string(id), r.error());
  return {};
}

Status Store::SetRuleEnabled(const Ctx& ctx, int64_t id, bool enabled, const Audit* audit) {
  auto r = execAudited(ctx, "UPDATE rule SET enabled = ? WHERE id = ?",
                       {int64_t{enabled ? 1 : 0}, id}, audit);
  if (!r) return fail("set rule enabled " + std::to_string(id), r.error());
  return {};
}

Result<std::vector<model::RuleChannel>> Store::GetRuleChannels(const Ctx& ctx, int64_t rule_id) {
  auto rows = db_->Query(
      ctx,
      "SELECT id, rule_id, channel_id, enabled FROM rule_channel WHERE rule_id = ? AND enabled = 1",
      {rule_id});
  if (!rows) return fail("get rule channels", rows.error());
  std::vector<model::RuleChannel> out;
  out.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::Row r = (*rows)[i];
    model::RuleChannel& rc = out.emplace_back();
    for (Status st : {r.ScanAt(0, &rc.ID), r.ScanAt(1, &rc.RuleID), r.ScanAt(2, &rc.ChannelID),
                      r.ScanAt(3, &rc.Enabled)}) {
      if (!st) return fail("get rule channels", st.error());
    }
  }
  return out;
}

Status Store::SetRuleChannelEnabled(const Ctx& ctx, int64_t rule_id, int64_t channel_id,
                                    bool enabled, const Audit* audit) {
  auto r =
      execAudited(ctx, "UPDATE rule_channel SET enabled = ? WHERE rule_id = ? AND channel_id = ?",
                  {int64_t{enabled ? 1 : 0}, rule_id, channel_id}, audit);
  if (!r) {
    return fail(
        "set rule channel enabled " + std::to_string(rule_id) + "/" + std::to_string(channel_id),
        r.error());
  }
  return {};
}

// The notify path's reads joined: what GetRuleBySourceEvent and GetTemplate, or
// GetRuleChannels and GetChannel per link, answer, in one statement each.

namespace {

constexpr size_t kRuleColumns = 8;

// The template's columns in a joined row (after the rule's), by name as "SELECT *" names
// them; nullopt when the row carries a column the Template record has no field for, which
// would fail GetTemplate.
std::optional<std::array<size_t, 5>> templateColumns(const sql::Rows& rows) {
  static constexpr std::array<std::string_view, 5> kNames = {"id", "name", "content", "created_at",
                                                             "updated_at"};
  std::array<size_t, 5> at{};
  std::array<bool, 5> seen{};
  const auto& cols = rows.columns();
  for (size_t i = kRuleColumns; i < cols.size(); ++i) {
    size_t k = 0;
    while (k < kNames.size() && cols[i] != kNames[k]) ++k;
    if (k == kNames.size()) return std::nullopt;
    if (!seen[k]) at[k] = i;
    seen[k] = true;
  }
  return at;
}

// The template text of a joined row, when a template row was joined and reads as GetTemplate
// would read it.
std::optional<std::string> templateText(const sql::Rows& rows, const sql::Row& r) {
  auto at = templateColumns(rows);
  if (!at) return std::nullopt;
  if (r.cell((*at)[0]).kind == sql::Cell::Kind::Null) return std::nullopt;  // no such template
  model::Template t;
  for (Status st :
       {r.ScanAt((*at)[0], &t.ID), r.ScanAt((*at)[1], &t.Name), r.ScanAt((*at)[2], &t.Content),
        r.ScanAt((*at)[3], &t.CreatedAt), r.ScanAt((*at)[4], &t.UpdatedAt)}) {
    if (!st) return std::nullopt;
  }
  return std::move(t.Content);
}

}  // namespace

Result<RuleWithTemplate> Store::GetRuleWithTemplate(const Ctx& ctx, int64_t source_id,
                                                    std::string_view event) {
  auto read = [&](const Ctx& c) -> Result<RuleWithTemplate> {
    auto rows = db_->Query(c,
                           "SELECT r.id, r.source_id, r.event, r.template_id, r.conditions, "
                           "r.enabled, r.created_at, r.updated_at, t.* FROM rule r LEFT JOIN "
                           "template t ON t.id = r.template_id WHERE r.source_id = ? AND r.event = "
                           "? AND r.enabled = 1",
                           {source_id, event});
    if (!rows) return fail("get rule by source+event", rows.error());
    if (rows->empty()) return fail("get rule by source+event", sql::NoRows());
    const sql::Row row = (*rows)[0];
    auto rule = scanRule(row);
    if (!rule) return fail("get rule by source+event", rule.error());
    return RuleWithTemplate{std::move(*rule), templateText(*rows, row)};
  };
  std::string key = std::to_string(source_id);
  key.push_back('\0');
  key.append(event);
  return sharedRead(rules_, ctx, key, read);
}

Result<std::vector<model::Channel>> Store::GetRuleTargets(const Ctx& ctx, int64_t rule_id) {
  auto read = [&](const Ctx& c) -> Result<std::vector<model::Channel>> {
    auto rows = db_->Query(c,
                           "SELECT c.id, c.type, c.config FROM rule_channel rc JOIN channel c ON "
                           "c.id = rc.channel_id WHERE rc.rule_id = ? AND rc.enabled = 1 ORDER BY "
                           "rc.channel_id",
                           {rule_id});
    if (!rows) return fail("get rule channels", rows.error());
    std::vector<model::Channel> out;
    out.reserve(rows->size());
    for (size_t i = 0; i < rows->size(); ++i) {
      sql::Row r = (*rows)[i];
      model::Channel& ch = out.emplace_back();
      for (Status st : {r.ScanAt(0, &ch.ID), r.ScanAt(1, &ch.Type), r.ScanAt(2, &ch.Config)}) {
        if (!st) return fail("get rule channels", st.error());
      }
    }
    return out;
  };
  return sharedRead(targets_, ctx, std::to_string(rule_id), read);
}

}  // namespace store
