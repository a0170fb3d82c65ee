// The built-in functions of the template language, operating on values the way Go's
// text/template builtins operate on reflect.Values. Each returns its result or the error text
// that execution reports as "error calling NAME: TEXT".
#pragma once

#include <optional>
#include <span>
#include <string>

#include "tmpl/fmt.h"
#include "tmpl/value.h"

namespace tmpl {

struct FuncResult {
  Value value;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Truth of a value as if/with/and/or/not see it (empty, zero and nil are false).
bool IsTrue(const Value& v);

FuncResult FuncIndex(const Value& item, std::span<const Value> indexes);
FuncResult FuncSlice(const Value& item, std::span<const Value> indexes);
FuncResult FuncLen(const Value& item);
FuncResult FuncCall(const Value& fn);
FuncResult FuncEq(const Value& arg1, std::span<const Value> rest);
FuncResult FuncNe(const Value& a, const Value& b);
FuncResult FuncLt(const Value& a, const Value& b);
FuncResult FuncLe(const Value& a, const Value& b);
FuncResult FuncGt(const Value& a, const Value& b);
FuncResult FuncGe(const Value& a, const Value& b);

// html, js and urlquery: the operands printed as by print, then escaped. Operands are
// interface{} arguments (nil allowed). nullopt when the result would pass opts.limit bytes.
std::optional<std::string> HtmlEscaper(std::span<const Value> args, const PrintOptions& opts);
std::optional<std::string> JsEscaper(std::span<const Value> args, const PrintOptions& opts);
std::optional<std::string> UrlQueryEscaper(std::span<const Value> args, const PrintOptions& opts);

}  // namespace tmpl
