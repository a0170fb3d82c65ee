// Template preview: render a template text with sample data, as a notification would.
#include "handler/handler.h"
#include "handler/internal.h"

namespace handler {
namespace {

struct previewTemplateReq {
  std::string Content;
  std::optional<std::string> Data;  // raw JSON: an object, null or absent
};

}  // namespace

void TemplatePreviewHandler::Handle(http::Context& c) {
  previewTemplateReq req;
  json::RequestBinder b("previewTemplateReq", "handler.previewTemplateReq");
  b.Text("content", "Content", &req.Content, json::Rule::kRequired).Raw("data", "Data", &req.Data);
  if (auto st = b.Bind(c.Body()); !st) return answerError(c, 400, st.error().message);
  // Refused as create and update refuse it: what cannot be stored is not rendered either.
  if (auto st = checkTemplateSize(req.Content, maxContentBytes_); !st) {
    return answerError(c, 400, st.error().message);
  }

  json::Object data;
  if (req.Data) {
    auto v = json::Parse(*req.Data);
    if (!v) return answerError(c, 400, "data: " + v.error().message);
    if (v->is_object()) {
      data = std::move(v->object());
    } else if (!v->is_null()) {
      return answerError(c, 400, "data: must be a JSON object");
    }
  }
  auto text = renderer_->Render(req.Content, data);
  if (!text) return answerError(c, 422, text.error().message);
  json::Writer w;
  w.BeginObject().Key("content").String(*text).EndObject();
  c.JSON(200, w.Take());
}

}  // namespace handler
