// Load: file -> typed tree -> environment overrides and expansion -> Config.
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/internal.h"

namespace config {
namespace {

// The system's message for errno, starting lower-case ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail("open " + path + ": " + ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The extension after the last '.' of the file name, without the dot.
std::string Extension(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i);
  }
  return "";
}

base::Result<internal::Node> ReadTree(const std::string& path) {
  std::string ext = Extension(path);
  if (ext != "yaml" && ext != "yml") {
    return base::Fail("Unsupported Config Type \"" + ext + "\"");
  }
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto tree = internal::ParseYAML(*text);
  if (!tree) return base::FailWrap("While parsing config", tree.error());
  return tree;
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  auto tree = ReadTree(path);
  if (!tree) return base::FailWrap("read config", tree.error());
  internal::ApplyEnvironment(*tree, internal::GetEnv, internal::LookupEnv);
  Config cfg;
  if (auto st = internal::Decode(*tree, cfg); !st) {
    return base::FailWrap("unmarshal config", st.error());
  }
  return cfg;
}

}  // namespace config
