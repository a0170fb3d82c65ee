// The small JSON answers every handler shares.
#include "handler/internal.h"
#include "handler/textparse.h"

namespace handler {

std::string errorBody(std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  return w.Take();
}

void answerError(http::Context& c, int status, std::string_view message) {
  c.JSON(status, errorBody(message));
}

void answerOK(http::Context& c) { c.JSON(200, R"({"ok":true})"); }

base::Status bindQueryInt(const http::Context& c, std::string_view key, int64_t* out) {
  std::optional<std::string> v = c.Query(key);
  if (!v) return {};
  auto n = parseQueryInt(*v);
  if (!n) return std::unexpected(n.error());
  *out = *n;
  return {};
}

const json::TextRecord<model::Condition>& conditionRecord() {
  static const json::TextRecord<model::Condition> spec{"Condition",
                                                       "model.Condition",
                                                       {{"field", &model::Condition::Field},
                                                        {"op", &model::Condition::Op},
                                                        {"value", &model::Condition::Value}}};
  return spec;
}

int64_t pathID(const http::Context& c, std::string_view name) { return parsePathID(c.Param(name)); }

}  // namespace handler
