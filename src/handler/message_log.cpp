// The message-log query: one page of rows, newest first, with the count of all matches; and
// one row whole.
#include <algorithm>

#include "handler/handler.h"
#include "handler/internal.h"
#include "handler/textparse.h"

namespace handler {
namespace {

base::Status bindFilter(const http::Context& c, store::MessageLogFilter& f) {
  f.Source = c.Query("source").value_or("");
  f.Event = c.Query("event").value_or("");
  f.Status = c.Query("status").value_or("");
  if (auto st = bindQueryInt(c, "page", &f.Page); !st) return st;
  if (auto st = bindQueryInt(c, "page_size", &f.PageSize); !st) return st;
  return bindQueryInt(c, "before_id", &f.BeforeID);
}

// Room for what the answer holds besides its rows: {"data":,"page":N,"total":N}.
constexpr size_t kPageFrameBytes = 80;

}  // namespace

void MessageLogHandler::List(http::Context& c) {
  store::MessageLogFilter f;
  if (auto st = bindFilter(c, f); !st) return answerError(c, 400, st.error().message);
  // One answer must not grow without bound (every row carries payload and content).
  if (maxPageSize_ > 0 && f.PageSize > maxPageSize_) f.PageSize = maxPageSize_;
  // The store normalises page and page size on its own copy; the answer echoes the request.
  auto page = store_->ListMessageLogs(c.Ctx(), f);
  if (!page) return answerError(c, 500, page.error().message);
  // Rows can be megabytes each: past the byte bound the longest texts are cut, with a marker
  // (GET /message-logs/:id gives a row whole).
  if (maxPageBytes_ > 0) {
    model::FitMessageLogs(
        page->Logs,
        static_cast<size_t>(std::max<int64_t>(maxPageBytes_, kPageFrameBytes)) - kPageFrameBytes);
  }
  answerPage(c, page->Logs, f.Page, page->Total);
}

void MessageLogHandler::Get(http::Context& c) {
  auto row = store_->GetMessageLog(c.Ctx(), pathID(c));
  if (!row) return answerError(c, 404, "message log not found");
  answerRecord(c, 200, *row);
}

}  // namespace handler
