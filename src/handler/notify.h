// POST /api/v1/notify: parse the payload by the source's parse mode, match the rule, check its
// conditions, render its template, route the text to its channels, and write one "pending"
// message-log row per channel in the background after answering.
#pragma once

#include "base/thread_pool.h"
#include "cache/cache.h"
#include "engine/engine.h"
#include "http/http.h"
#include "store/store.h"

namespace handler {

class NotifyHandler {
 public:
  // background runs the message-log writers; it must outlive every request and is drained by
  // its owner at shutdown.
  NotifyHandler(store::Store* store, cache::Cache* cache, engine::Matcher* matcher,
                const engine::Renderer* renderer, engine::Router* router,
                base::ThreadPool* background)
      : store_(store),
        cache_(cache),
        matcher_(matcher),
        renderer_(renderer),
        router_(router),
        background_(background) {}

  // Runs behind SourceAuth, which attaches the model::Source under "source".
  void Handle(http::Context& c);

 private:
  store::Store* store_;
  [[maybe_unused]] cache::Cache* cache_;
  engine::Matcher* matcher_;
  const engine::Renderer* renderer_;
  engine::Router* router_;
  base::ThreadPool* background_;
};

}  // namespace handler
