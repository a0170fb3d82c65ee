// Route table: one segment tree per method, route groups, and the decision of how a request
// is answered (route, trailing-slash redirect or 404).
#include <cctype>

#include "base/escape.h"
#include "http/internal.h"

namespace http {

using Params = std::vector<std::pair<std::string, std::string>>;

namespace {
std::string RouteError(std::string_view method, std::string_view path, std::string_view what) {
  std::string m = "route ";
  m.append(method).append(" ").append(path).append(": ").append(what);
  return m;
}
}  // namespace

class Router {
 public:
  struct Route {
    std::string full_path;
    std::shared_ptr<const std::vector<HandlerFunc>> chain;
    Exec exec;
  };

  void Add(std::string_view method, const std::string& path, std::vector<HandlerFunc> chain,
           Exec exec);
  const Route* Find(std::string_view method, std::string_view path, Params* params) const;
  // Whether the path with its trailing slash removed, or with one added, has a route.
  bool TrailingSlashMatch(std::string_view method, std::string_view path) const;

  std::shared_ptr<const std::vector<HandlerFunc>> no_route;
  base::Status err;

 private:
  struct Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Route> route;
  };
  const Node* Tree(std::string_view method) const;
  static const Route* Match(const Node* n, std::string_view rest, Params* params);
  void Fail(std::string message) {
    if (err) err = base::Fail(std::move(message));
  }

  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;
};

const Router::Node* Router::Tree(std::string_view method) const {
  for (const auto& [m, root] : trees_) {
    if (m == method) return root.get();
  }
  return nullptr;
}

void Router::Add(std::string_view method, const std::string& path, std::vector<HandlerFunc> chain,
                 Exec exec) {
  if (path.empty() || path[0] != '/') {
    return Fail(RouteError(method, path, "path must begin with '/'"));
  }
  Node* n = nullptr;
  for (auto& [m, root] : trees_) {
    if (m == method) n = root.get();
  }
  if (n == nullptr) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    n = trees_.back().second.get();
  }
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg[0] == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty() || name.find_first_of(":*") != std::string_view::npos) {
        return Fail(RouteError(method, path, "bad parameter '" + std::string(seg) + "'"));
      }
      if (n->param == nullptr) {
        n->param = std::make_unique<Node>();
        n->param_name = std::string(name);
      } else if (n->param_name != name) {
        return Fail(RouteError(method, path,
                               "':" + std::string(name) +
                                   "' conflicts with existing wildcard ':" + n->param_name + "'"));
      }
      n = n->param.get();
    } else {
      if (seg.find_first_of(":*") != std::string_view::npos) {
        return Fail(RouteError(method, path, "wildcards must be whole segments"));
      }
      Node* next = nullptr;
      for (auto& [k, child] : n->statics) {
        if (k == seg) next = child.get();
      }
      if (next == nullptr) {
        n->statics.emplace_back(std::string(seg), std::make_unique<Node>());
        next = n->statics.back().second.get();
      }
      n = next;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (n->route != nullptr) {
    return Fail(
        RouteError(method, path, "handlers are already registered for path '" + path + "'"));
  }
  n->route = std::make_unique<Route>(
      Route{path, std::make_shared<const std::vector<HandlerFunc>>(std::move(chain)), exec});
}

// rest is the path after the slash that opens the current segment. Static segments are
// tried before a parameter, with backtracking.
const Router::Route* Router::Match(const Node* n, std::string_view rest, Params* params) {
  size_t slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  const bool last = slash == std::string_view::npos;
  std::string_view next = last ? std::string_view() : rest.substr(slash + 1);
  for (const auto& [k, child] : n->statics) {
    if (k != seg) continue;
    const Route* r = last ? child->route.get() : Match(child.get(), next, params);
    if (r != nullptr) return r;
    break;
  }
  if (n->param != nullptr && !seg.empty()) {
    params->emplace_back(n->param_name, std::string(seg));
    const Route* r = last ? n->param->route.get() : Match(n->param.get(), next, params);
    if (r != nullptr) return r;
    params->pop_back();
  }
  return nullptr;
}

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  Params* params) const {
  const Node* root = Tree(method);
  if (root == nullptr || path.empty() || path[0] != '/') return nullptr;
  return Match(root, path.substr(1), params);
}

bool Router::TrailingSlashMatch(std::string_view method, std::string_view path) const {
  Params scratch;
  if (path.size() > 1 && path.back() == '/') {
    return Find(method, path.substr(0, path.size() - 1), &scratch) != nullptr;
  }
  std::string with(path);
  with.push_back('/');
  return Find(method, with, &scratch) != nullptr;
}

// ---------------------------------------------------------------------------------------

RouterGroup& RouterGroup::Use(HandlerFunc middleware) {
  handlers_.push_back(std::move(middleware));
  return *this;
}

RouterGroup RouterGroup::Group(std::string_view relative_path) const {
  return RouterGroup(engine_, detail::JoinPaths(base_, relative_path), handlers_);
}

RouterGroup& RouterGroup::Handle(std::string_view method, std::string_view relative_path,
                                 HandlerFunc h, Exec exec) {
  std::vector<HandlerFunc> chain = handlers_;
  chain.push_back(std::move(h));
  engine_->router_->Add(method, detail::JoinPaths(base_, relative_path), std::move(chain), exec);
  return *this;
}

Engine::Engine() : RouterGroup(this, "/", {}), router_(std::make_unique<Router>()) {
  router_->no_route = std::make_shared<const std::vector<HandlerFunc>>();
}

Engine::~Engine() = default;

Engine& Engine::Use(HandlerFunc middleware) {
  RouterGroup::Use(std::move(middleware));
  router_->no_route = std::make_shared<const std::vector<HandlerFunc>>(handlers_);
  return *this;
}

base::Status Engine::Err() const { return router_->err; }

Response Engine::ServeHTTP(Request req) {
  auto c = detail::Access::NewContext(std::move(req));
  if (detail::Access::Prepare(*this, *c) != detail::Plan::kDone) detail::Access::Run(*c);
  return detail::Access::TakeResponse(*c);
}

// ---------------------------------------------------------------------------------------

namespace detail {
namespace {

// Keeps [A-Za-z0-9/-] of a forwarded prefix and collapses runs of slashes.
std::string SanitizePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    bool safe = std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-';
    if (!safe) continue;
    if (c == '/' && out.size() >= 1 && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// Answers a request whose path differs from a route by a trailing slash: the path with the
// slash toggled, behind the proxy's X-Forwarded-Prefix when there is one, query kept.
void RedirectTrailingSlash(Context& c, std::string_view method, std::string_view path,
                           std::string_view raw_query) {
  std::string p(path);
  if (std::string prefix = CleanPath(c.Header("X-Forwarded-Prefix")); prefix != ".") {
    p = SanitizePrefix(prefix) + "/" + p;
  }
  std::string new_path = p + "/";
  if (p.size() > 1 && p.back() == '/') new_path = p.substr(0, p.size() - 1);

  std::string url = EscapePath(new_path);
  if (url.empty() || url[0] != '/') {
    // Relative: resolved against the directory of the (rewritten) request path.
    url = new_path.substr(0, new_path.rfind('/') + 1) + url;
  }
  const bool trailing = url.back() == '/';
  url = CleanPath(url);
  if (trailing && url.back() != '/') url.push_back('/');
  if (!raw_query.empty()) url.append("?").append(raw_query);

  const int code = method == "GET" ? 301 : 307;
  c.SetHeader("Location", url);
  if (method == "GET" || method == "HEAD") {
    c.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  std::string body;
  if (method == "GET") {
    body = "<a href=\"";
    base::AppendHtmlEscaped(body, url);
    body += "\">" + std::string(StatusText(code)) + "</a>.\n\n";
  }
  c.Status(code);
  c.Data(code, "", std::move(body));
}

}  // namespace

Plan Access::Prepare(const Engine& engine, Context& c) {
  if (!ParseTarget(c.req_.target, &c.path_, &c.raw_query_)) {
    c.resp_headers_ = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
    c.Data(400, "", "400 Bad Request");
    return Plan::kDone;
  }
  const Router& r = *engine.router_;
  const std::string& method = c.req_.method;
  if (const Router::Route* route = r.Find(method, c.path_, &c.params_)) {
    c.full_path_ = route->full_path;
    c.chain_ = route->chain;
    return route->exec == Exec::kInline ? Plan::kInline : Plan::kPool;
  }
  c.params_.clear();
  if (method != "CONNECT" && c.path_ != "/" && r.TrailingSlashMatch(method, c.path_)) {
    RedirectTrailingSlash(c, method, c.path_, c.raw_query_);
    return Plan::kDone;
  }
  c.chain_ = r.no_route;
  c.not_found_ = true;
  c.status_ = 404;
  if (c.chain_->empty()) {
    Run(c);
    return Plan::kDone;
  }
  return Plan::kPool;
}

void Access::Run(Context& c) {
  try {
    c.Next();
  } catch (const AbortHandler&) {
    c.drop_ = true;
  } catch (...) {
    // No recovery middleware caught it: report and drop the connection, as the server
    // would for a crashing handler.
    ReportCrash("http: panic serving " + c.req_.remote_addr + ": " + DescribeCurrentException());
    c.drop_ = true;
  }
  if (c.not_found_ && !c.written_ && c.status_ == 404) {
    c.SetHeader("Content-Type", "text/plain");
    c.Data(404, "", "404 page not found");
  }
  c.ctx_.Cancel();
}

Response Access::TakeResponse(Context& c) {
  Response r;
  r.status = c.status_;
  r.headers = std::move(c.resp_headers_);
  r.body = std::move(c.body_);
  r.drop_connection = c.drop_;
  return r;
}

}  // namespace detail
}  // namespace http
