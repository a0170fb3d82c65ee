// The administration route table.
#include "handler/handler.h"
#include "openapi/openapi.h"

namespace handler {

void RegisterAdminRoutes(http::RouterGroup& admin, SourceHandler& sources,
                         TemplateHandler& templates, ChannelHandler& channels, RuleHandler& rules,
                         MessageLogHandler& logs) {
  auto* s = &sources;
  admin.POST("/sources", [s](http::Context& c) { s->Create(c); });
  admin.GET("/sources", [s](http::Context& c) { s->List(c); });
  admin.GET("/sources/:id", [s](http::Context& c) { s->Get(c); });
  admin.PUT("/sources/:id", [s](http::Context& c) { s->Update(c); });
  admin.DELETE("/sources/:id", [s](http::Context& c) { s->Delete(c); });
  admin.POST("/sources/:id/rotate-key", [s](http::Context& c) { s->RotateKey(c); });

  auto* t = &templates;
  admin.POST("/templates", [t](http::Context& c) { t->Create(c); });
  admin.GET("/templates", [t](http::Context& c) { t->List(c); });
  admin.GET("/templates/:id", [t](http::Context& c) { t->Get(c); });
  admin.PUT("/templates/:id", [t](http::Context& c) { t->Update(c); });
  admin.DELETE("/templates/:id", [t](http::Context& c) { t->Delete(c); });

  auto* ch = &channels;
  admin.POST("/channels", [ch](http::Context& c) { ch->Create(c); });
  admin.GET("/channels", [ch](http::Context& c) { ch->List(c); });
  admin.GET("/channels/:id", [ch](http::Context& c) { ch->Get(c); });
  admin.PUT("/channels/:id", [ch](http::Context& c) { ch->Update(c); });
  admin.DELETE("/channels/:id", [ch](http::Context& c) { ch->Delete(c); });
  admin.GET(
      "/channel-types", [ch](http::Context& c) { ch->Types(c); }, http::Exec::kInline);

  auto* r = &rules;
  admin.POST("/rules", [r](http::Context& c) { r->Create(c); });
  admin.GET("/rules", [r](http::Context& c) { r->List(c); });
  admin.GET("/rules/:id", [r](http::Context& c) { r->Get(c); });
  admin.PUT("/rules/:id", [r](http::Context& c) { r->Update(c); });
  admin.DELETE("/rules/:id", [r](http::Context& c) { r->Delete(c); });
  admin.PATCH("/rules/:id/enable", [r](http::Context& c) { r->Enable(c); });
  admin.PATCH("/rules/:id/disable", [r](http::Context& c) { r->Disable(c); });
  admin.PATCH("/rules/:id/channels/:channel_id/enable",
              [r](http::Context& c) { r->EnableChannel(c); });
  admin.PATCH("/rules/:id/channels/:channel_id/disable",
              [r](http::Context& c) { r->DisableChannel(c); });

  auto* l = &logs;
  admin.GET("/message-logs", [l](http::Context& c) { l->List(c); });
  admin.GET("/message-logs/:id", [l](http::Context& c) { l->Get(c); });
}

void RegisterOperatorRoutes(http::RouterGroup& admin, ResendHandler& resend, AdminKeyHandler& keys,
                            AuditHandler& audit) {
  auto* r = &resend;
  admin.POST("/message-logs/resend", [r](http::Context& c) { r->Matching(c); });
  admin.POST("/message-logs/:id/resend", [r](http::Context& c) { r->One(c); });
  auto* k = &keys;
  admin.POST("/admin-keys", [k](http::Context& c) { k->Create(c); });
  admin.GET("/admin-keys", [k](http::Context& c) { k->List(c); });
  admin.DELETE("/admin-keys/:id", [k](http::Context& c) { k->Delete(c); });
  admin.GET("/audit", [a = &audit](http::Context& c) { a->List(c); });
}

void RegisterOpsRoutes(http::Engine& engine, http::RouterGroup& admin, ReadyHandler& ready,
                       TemplatePreviewHandler& preview, ChannelTestHandler& channelTest) {
  engine.GET("/ready", [r = &ready](http::Context& c) { r->Handle(c); });
  // The API description is public, like the routes it describes.
  engine.GET(
      "/api/v1/openapi.json", [](http::Context& c) { c.JSON(200, std::string(openapi::JSON())); },
      http::Exec::kInline);
  engine.GET(
      "/api/v1/openapi.yaml",
      [](http::Context& c) { c.Data(200, "application/yaml", std::string(openapi::YAML())); },
      http::Exec::kInline);
  admin.POST("/templates/preview", [p = &preview](http::Context& c) { p->Handle(c); });
  admin.POST("/channels/:id/test", [t = &channelTest](http::Context& c) { t->Handle(c); });
}

}  // namespace handler
