// Silences: whether an active one mutes a notification.
#include "condition/condition.h"
#include "engine/internal.h"
#include "log/log.h"

namespace engine::internal {

int64_t FindSilence(store::Store& store, const base::Ctx& ctx, std::string_view source,
                    std::string_view event, const json::Object& data) {
  auto silences = store.ActiveSilences(ctx, source, event);
  if (!silences) {
    // An alert is better delivered when it may have been muted than lost when it was not.
    logging::Error("silence check failed",
                   {{"source", source}, {"event", event}, {"error", silences.error()}});
    return 0;
  }
  for (const model::Silence& s : *silences) {
    if (!s.Conditions) return s.ID;
    // The conditions were checked when the silence was made; one that does not decode mutes
    // nothing.
    if (auto conds = model::DecodeConditions(*s.Conditions);
        conds && condition::Evaluate(*conds, data)) {
      return s.ID;
    }
  }
  return 0;
}

}  // namespace engine::internal
