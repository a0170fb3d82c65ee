// Channel test-send: one delivery through a stored channel, answered with its outcome.
#include "handler/handler.h"
#include "handler/internal.h"

namespace handler {
namespace {

constexpr std::string_view kDefaultTitle = "notifyd test";
constexpr std::string_view kDefaultContent = "This is a test message from notifyd.";

struct testChannelReq {
  std::string Title;
  std::string Content;
};

std::string sentBody(const base::Status& sent) {
  json::Writer w;
  w.BeginObject();
  if (!sent) w.Key("error").String(sent.error().message);
  w.Key("sent").Bool(sent.has_value()).EndObject();
  return w.Take();
}

}  // namespace

void ChannelTestHandler::Handle(http::Context& c) {
  testChannelReq req;
  // The body is optional; when given it must bind like any other.
  if (!c.Body().empty()) {
    json::RequestBinder b("testChannelReq", "handler.testChannelReq");
    b.Text("title", "Title", &req.Title).Text("content", "Content", &req.Content);
    if (auto st = b.Bind(c.Body()); !st) return answerError(c, 400, st.error().message);
  }
  if (req.Title.empty()) req.Title = kDefaultTitle;
  if (req.Content.empty()) req.Content = kDefaultContent;

  auto ch = store_->GetChannel(c.Ctx(), pathID(c));
  if (!ch) return answerError(c, 404, "channel not found");
  auto sender = senders_(ch->Type);
  if (!sender) return c.JSON(502, sentBody(std::unexpected(sender.error())));
  // The same call a delivery makes, with the channel's stored configuration.
  base::Status sent = (*sender)->Send(req.Title, req.Content, ch->Config.value_or(""));
  c.JSON(sent ? 200 : 502, sentBody(sent));
}

}  // namespace handler
