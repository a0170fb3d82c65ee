// What a message-log row may hold: text the database's utf8mb4 columns accept, within a size
// the database takes in one statement.
#include <algorithm>
#include <string>

#include "base/utf8_text.h"
#include "engine/internal.h"

namespace engine::internal {

namespace {

// source and event are VARCHAR(255): characters, not bytes.
constexpr size_t kNameColumnChars = 255;

}  // namespace

void BoundRow(model::MessageLog& row, size_t max_bytes) {
  row.Source = base::CutRunes(base::ReplaceInvalidUTF8(row.Source), kNameColumnChars);
  row.Event = base::CutRunes(base::ReplaceInvalidUTF8(row.Event), kNameColumnChars);
  row.Content = base::ReplaceInvalidUTF8(row.Content);
  row.Payload = base::ReplaceInvalidUTF8(row.Payload);
  if (row.Payload.size() + row.Content.size() <= max_bytes) return;
  // Each gets half of the bound; what one does not use the other may.
  size_t half = max_bytes / 2;
  size_t payloadBudget = std::max(half, max_bytes - std::min(row.Content.size(), max_bytes));
  size_t contentBudget = std::max(half, max_bytes - std::min(row.Payload.size(), max_bytes));
  if (payloadBudget + contentBudget > max_bytes) {
    payloadBudget = std::min(payloadBudget, row.Payload.size());
    contentBudget = max_bytes - payloadBudget;
  }
  row.Payload = model::CutPayload(row.Payload, payloadBudget);
  row.Content = model::CutContent(row.Content, contentBudget);
}

std::chrono::milliseconds RetryWait(const DeliveryOptions& o, int64_t retry,
                                    std::optional<std::chrono::seconds> retry_after,
                                    std::mt19937_64& rng) {
  using std::chrono::milliseconds;
  const int64_t cap = std::max<int64_t>(o.backoff_max.count(), 0);
  int64_t base = std::max<int64_t>(o.backoff_initial.count(), 0);
  for (int64_t i = 1; i < retry && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  // Jitter spreads the retries of many deliveries that failed together.
  std::uniform_int_distribution<int64_t> half(base - base / 2, base);
  milliseconds wait(half(rng));
  if (retry_after) {
    milliseconds asked = std::chrono::duration_cast<milliseconds>(*retry_after);
    if (asked.count() <= cap) wait = std::max(wait, asked);
  }
  return wait;
}

}  // namespace engine::internal
