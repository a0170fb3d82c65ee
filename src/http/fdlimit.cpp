// Start-up: every connection needs a descriptor, and the usual soft limit of 1024 is far below
// what a busy front holds open.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "http/http.h"

namespace http {

base::Result<uint64_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Fail(std::string("raise descriptor limit: ") + std::strerror(errno));
  }
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
      return base::Fail(std::string("raise descriptor limit: ") + std::strerror(errno));
    }
    lim = want;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace http
