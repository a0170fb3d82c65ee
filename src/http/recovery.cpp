// Crash recovery: an exception escaping a handler becomes a 500 with an empty body and a
// plain-text report on standard error; the process keeps serving.
#include <cxxabi.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "http/internal.h"

namespace http {
namespace detail {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

}  // namespace

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Demangle(typeid(e).name()) + ": " + e.what();
  } catch (const char* s) {
    return s;
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t != nullptr ? Demangle(t->name()) : std::string("unknown exception");
  }
}

void ReportCrash(std::string_view headline) {
  // The stack is the one of the catching frame: it names the route's chain and handler
  // entry points that were running, the throwing frames are already unwound.
  std::string text(headline);
  text.push_back('\n');
  text += boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
  text.push_back('\n');
  // One write, so that reports of concurrent crashes do not interleave line by line.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace detail

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const AbortHandler& e) {
      // The handler gave up on the connection: nothing is written and nothing reported.
      c.Error(e.what());
      c.Abort();
      throw;
    } catch (...) {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
      detail::ReportCrash(std::string("[Recovery] ") + stamp + " panic recovered:\n" +
                          detail::DescribeCurrentException());
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace http
