// Authentication of sources and of the administrator, and the per-source rate limit.
#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <optional>

#include "handler/handler.h"
#include "handler/internal.h"
#include "handler/textparse.h"
#include "metrics/metrics.h"

namespace handler {

http::HandlerFunc SourceAuth(store::Store* store, bool acceptGitlabToken) {
  return [store, acceptGitlabToken](http::Context& c) {
    std::string token = extractBearer(c.Header("Authorization"));
    // GitLab cannot send an Authorization header; its webhooks carry the secret in
    // X-Gitlab-Token, taken as it stands like a bearer token. The bearer token wins when both
    // come. A key in the URL (?key=) is never read: URLs end up in access logs, proxy logs and
    // browser histories, where a key would leak.
    if (token.empty() && acceptGitlabToken) token = c.Header("X-Gitlab-Token");
    if (token.empty()) {
      metrics::CountNotification(metrics::Outcome::kUnauthorized, "");
      c.AbortWithJSON(401, errorBody("missing api key"));
      return;
    }
    auto src = store->GetSourceByAPIKey(c.Ctx(), token);
    if (!src) {
      // Only "no enabled source has this key" is a refusal; a source told that its valid key
      // is invalid may disable itself, so a failed lookup asks it to come back later.
      if (src.error().IsNotFound()) {
        metrics::CountNotification(metrics::Outcome::kUnauthorized, "");
        c.AbortWithJSON(401, errorBody("invalid api key"));
      } else {
        metrics::CountNotification(metrics::Outcome::kError, "");
        c.AbortWithJSON(503, errorBody("service unavailable"));
      }
      return;
    }
    c.Set(std::string(kSourceKey), std::make_shared<model::Source>(std::move(*src)));
  };
}

namespace {

// The role a request needs: every read is a viewer's; the administrator keys are an admin's
// alone; every other change is an editor's.
Role requiredRole(const http::Context& c) {
  if (c.FullPath().starts_with("/api/v1/admin-keys")) return Role::kAdmin;
  if (c.Method() == "GET" || c.Method() == "HEAD") return Role::kViewer;
  return Role::kEditor;
}

}  // namespace

std::optional<Role> ParseRole(std::string_view name) {
  if (name == "admin") return Role::kAdmin;
  if (name == "editor") return Role::kEditor;
  if (name == "viewer") return Role::kViewer;
  return std::nullopt;
}

http::HandlerFunc AdminAuth(std::string adminKey, store::Store* store) {
  return [key = std::move(adminKey), store](http::Context& c) {
    std::string token = extractBearer(c.Header("Authorization"));
    // Constant-time comparison so that the answer time does not tell how much of a guessed
    // key was right; only the length can leak.
    bool ok = !key.empty() && token.size() == key.size() &&
              CRYPTO_memcmp(token.data(), key.data(), key.size()) == 0;
    auto who = std::make_shared<AdminIdentity>();
    if (ok) {
      who->name = std::string(kConfigKeyName);
      who->role = Role::kAdmin;
    } else if (store != nullptr && !token.empty()) {
      // Read on every request, so that a deleted key stops working at once on every instance.
      // Only the key's digest is looked up: the time the lookup takes says nothing of the key.
      auto found = store->GetAdminKeyByKey(c.Ctx(), token);
      if (!found && found.error().IsUnavailable()) {
        c.AbortWithJSON(503, errorBody("service unavailable"));
        return;
      }
      auto role = found ? ParseRole(found->Role) : std::nullopt;
      if (role) {
        ok = true;
        who->name = std::move(found->Name);
        who->role = *role;
      }
    }
    if (!ok) {
      c.AbortWithJSON(401, errorBody("unauthorized"));
      return;
    }
    if (who->role < requiredRole(c)) {
      c.AbortWithJSON(403, errorBody("forbidden"));
      return;
    }
    c.Set(std::string(kAdminIdentityKey), std::move(who));
  };
}

http::HandlerFunc RateLimit(cache::Cache* cache, int64_t defaultLimit) {
  return [cache, defaultLimit](http::Context& c) {
    if (cache == nullptr) return;
    auto src = c.Get<model::Source>(kSourceKey);
    if (!src) return;
    // A dry run delivers nothing, so it is counted in a window of its own.
    auto d = IsDryRun(c) ? cache->CheckDryRunRateLimit(c.Ctx(), src->ID, defaultLimit)
                         : cache->CheckRateLimit(c.Ctx(), src->ID, defaultLimit);
    // A limiter that cannot answer admits everything.
    if (!d || d->allowed) return;
    metrics::CountNotification(metrics::Outcome::kRateLimited, src->Name);
    c.AbortWithJSON(429, rateLimitedBody(d->retry_after));
  };
}

std::string rateLimitedBody(int64_t retryAfter) {
  json::Writer w;
  w.BeginObject()
      .Key("error")
      .String("rate_limit_exceeded")
      .Key("message")
      .String("too many requests")
      .Key("retry_after")
      .Int(retryAfter)
      .EndObject();
  return w.Take();
}

http::HandlerFunc RequestMetrics() {
  return [](http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    metrics::CountHTTPRequest(c.Method(), c.FullPath(), c.ResponseStatus(),
                              std::chrono::steady_clock::now() - start);
  };
}

void RegisterMetrics(http::Engine& engine, const std::string& path, bool adminOnly,
                     const std::string& adminKey) {
  http::RouterGroup g = engine.Group("");
  if (adminOnly) g.Use(AdminAuth(adminKey));
  g.GET(path, [](http::Context& c) { c.Data(200, metrics::kContentType, metrics::Exposition()); });
}

}  // namespace handler
