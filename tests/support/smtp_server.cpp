#include "support/smtp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "json/json.h"
#include "support/base64.h"
#include "support/environment.h"

extern char** environ;

namespace testsupport {
namespace {

void Run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + cmd);
  }
}

std::atomic<int> g_runs{0};

}  // namespace

TestPki::TestPki() {
  char tmpl[] = "/tmp/notify-smtp-pki-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  ca = dir + "/ca.pem";
  cert = dir + "/server.pem";
  key = dir + "/server.key";
  self_signed_cert = dir + "/rogue.pem";
  self_signed_key = dir + "/rogue.key";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  Run("openssl req -x509 " + ec + " -keyout " + dir + "/ca.key -out " + ca +
      " -days 2 -subj '/CN=notify test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  Run("openssl req " + ec + " -keyout " + key + " -out " + dir + "/server.csr -subj /CN=localhost");
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  Run("openssl x509 -req -in " + dir + "/server.csr -CA " + ca + " -CAkey " + dir +
      "/ca.key -CAcreateserial -days 2 -out " + cert + " -extfile " + dir + "/ext.cnf");
  Run("openssl req -x509 " + ec + " -keyout " + self_signed_key + " -out " + self_signed_cert +
      " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
}

TestPki::~TestPki() {
  unsetenv("SSL_CERT_FILE");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

SmtpServer::SmtpServer(const TestPki& pki, std::vector<std::string> flags, bool self_signed) {
  transcript_ = pki.dir + "/transcript-" + std::to_string(getpid()) + "-" +
                std::to_string(++g_runs) + ".jsonl";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   SourceDir() + "/tests/support/smtp_server.py",
                                   "--transcript",
                                   transcript_,
                                   "--cert",
                                   self_signed ? pki.self_signed_cert : pki.cert,
                                   "--key",
                                   self_signed ? pki.self_signed_key : pki.key};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) pid_ = -1;
  std::string line;
  char c;
  while (rc == 0 && read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  port_ = line.empty() ? 0 : std::stoi(line);
  if (port_ <= 0) throw std::runtime_error("smtp_server.py did not start");
}

SmtpServer::~SmtpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<Session> SmtpServer::Sessions(size_t n) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<Session> out;
  while (std::chrono::steady_clock::now() < deadline) {
    out.clear();
    std::ifstream f(transcript_);
    std::string line;
    while (std::getline(f, line)) {
      auto v = json::Parse(line);
      if (!v || !v->is_object()) continue;
      const json::Object& o = v->object();
      Session s;
      s.first = Base64Decode(o.Find("first")->string());
      for (const auto& l : o.Find("lines")->array()) s.lines.push_back(l.string());
      s.tls = o.Find("tls")->boolean();
      s.data = Base64Decode(o.Find("data")->string());
      out.push_back(std::move(s));
    }
    if (out.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

}  // namespace testsupport
