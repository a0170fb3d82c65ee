#include <sys/stat.h>

#include "config/config.h"

namespace config {
namespace {

bool isFile(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string DefaultPath() {
  if (isFile(kLocalPath)) return kLocalPath;
  if (isFile(kSystemPath)) return kSystemPath;
  // Neither exists: report the local one, as a service started from its tree always did.
  return kLocalPath;
}

}  // namespace config
