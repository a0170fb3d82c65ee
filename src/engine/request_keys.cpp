// RequestKeys: the background purge of idempotency keys older than a day, and the stored form of
// an accepted notification's outcome.
#include "engine/engine.h"
#include "json/json.h"
#include "log/log.h"

namespace engine {

namespace {

constexpr auto kPurgeEvery = std::chrono::minutes(10);
constexpr int64_t kPurgeBatch = 10'000;

}  // namespace

RequestKeys::RequestKeys(store::Store* store) : store_(store) {}

RequestKeys::~RequestKeys() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (purger_.joinable()) purger_.join();
}

void RequestKeys::Run() {
  if (purger_.joinable()) return;
  purger_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      // In batches, so that no statement holds the table for long.
      for (;;) {
        auto n = store_->PurgeRequestKeys(base::Ctx::Background(), kPurgeBatch);
        if (!n) {
          logging::Warn("purge idempotency keys", {{"error", n.error()}});
          break;
        }
        if (*n < kPurgeBatch) break;
      }
      lock.lock();
      cv_.wait_for(lock, kPurgeEvery, [this] { return stopping_; });
    }
  });
}

std::string RequestKeys::Answer(const Outcome& accepted) {
  json::Writer w;
  w.BeginObject().Key("channels").BeginArray();
  for (const RoutedChannel& ch : accepted.channels) {
    w.BeginObject().Key("id").Int(ch.id).Key("type").String(ch.type).EndObject();
  }
  w.EndArray().Key("render_error").String(accepted.render_error).EndObject();
  return w.Take();
}

Outcome RequestKeys::Replay(std::string_view answer) {
  Outcome out;
  out.kind = Outcome::Kind::kAccepted;
  auto v = json::Parse(answer);
  if (!v || !v->is_object()) return out;
  if (const json::Value* chs = json::FindMember(v->object(), "channels"); chs && chs->is_array()) {
    for (const json::Value& ch : chs->array()) {
      if (!ch.is_object()) continue;
      const json::Value* id = json::FindMember(ch.object(), "id");
      const json::Value* type = json::FindMember(ch.object(), "type");
      if (!id || !id->is_number() || !type || !type->is_string()) continue;
      out.channels.push_back({static_cast<int64_t>(id->number()), type->string()});
    }
  }
  if (const json::Value* e = json::FindMember(v->object(), "render_error"); e && e->is_string()) {
    out.render_error = e->string();
  }
  return out;
}

}  // namespace engine
