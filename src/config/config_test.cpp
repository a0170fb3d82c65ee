#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/internal.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// Sets and unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Keep variables of the surrounding shell out of the way.
    for (const char* name :
         {"NOTIFY_SERVER_PORT", "NOTIFY_SERVER_ADMIN_KEY", "NOTIFY_SERVER_MAX_BODY_BYTES",
          "NOTIFY_DATABASE_HOST", "NOTIFY_DATABASE_PASSWORD", "NOTIFY_REDIS_HOST",
          "NOTIFY_REDIS_PORT", "NOTIFY_SMTP_HOST", "NOTIFY_RATE_LIMIT_DEFAULT"}) {
      env_.Set(name, std::nullopt);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& text, const std::string& name = "config.yaml") {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  base::Result<Config> LoadText(const std::string& text) { return Load(Write(text)); }

  fs::path dir_;
  EnvGuard env_;
};

TEST_F(ConfigTest, ReadsEverySection) {
  auto cfg = LoadText(R"(
server:
  port: 8080
  admin_key: secret
database:
  host: db.local
  port: 3306
  user: notify
  password: "p@ss:w/rd"
  database: notify
redis:
  host: 127.0.0.1
  port: 6379
  password: rp
  db: 2
smtp:
  host: mail.local
  port: 587
  user: bot
  password: sp
  from: bot@example.com
rate_limit:
  default: 100
delivery:
  per_destination_limit: 16
)");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->server.port, 8080);
  EXPECT_EQ(cfg->server.admin_key, "secret");
  EXPECT_EQ(cfg->server.max_body_bytes, 10485760);
  EXPECT_EQ(cfg->server.console, 0);  // off unless the file turns it on
  EXPECT_EQ(cfg->database.host, "db.local");
  EXPECT_EQ(cfg->database.port, 3306);
  EXPECT_EQ(cfg->database.user, "notify");
  EXPECT_EQ(cfg->database.password, "p@ss:w/rd");
  EXPECT_EQ(cfg->database.database, "notify");
  EXPECT_EQ(cfg->redis.host, "127.0.0.1");
  EXPECT_EQ(cfg->redis.port, 6379);
  EXPECT_EQ(cfg->redis.password, "rp");
  EXPECT_EQ(cfg->redis.db, 2);
  EXPECT_EQ(cfg->smtp.host, "mail.local");
  EXPECT_EQ(cfg->smtp.port, 587);
  EXPECT_EQ(cfg->smtp.user, "bot");
  EXPECT_EQ(cfg->smtp.password, "sp");
  EXPECT_EQ(cfg->smtp.from, "bot@example.com");
  EXPECT_EQ(cfg->rate_limit.default_limit, 100);
  EXPECT_EQ(cfg->delivery.per_destination_limit, 16);
}

TEST_F(ConfigTest, MissingKeysStayEmptyAndKeysMatchWithoutCase) {
  auto cfg = LoadText(R"(
Server:
  PORT: 9000
  Max_Body_Bytes: 2048
  Console: true
  unknown: [1, 2]
extra:
  anything: {a: b}
)");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->server.port, 9000);
  EXPECT_EQ(cfg->server.max_body_bytes, 2048);
  EXPECT_EQ(cfg->server.console, 1);
  EXPECT_EQ(cfg->server.admin_key, "");
  EXPECT_EQ(cfg->redis.host, "");
  EXPECT_EQ(cfg->redis.port, 0);
  EXPECT_EQ(cfg->database.port, 0);
  EXPECT_EQ(cfg->rate_limit.default_limit, 0);
  EXPECT_EQ(cfg->delivery.per_destination_limit, 0) << "no cap unless configured";

  // An empty file, and a key without a value, leave everything at its zero (or default).
  auto empty = LoadText("");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->server.port, 0);
  EXPECT_EQ(empty->server.max_body_bytes, 10485760);
  auto nulls = LoadText("server:\n  port:\n  max_body_bytes: ~\nredis:\n");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_EQ(nulls->server.port, 0);
  EXPECT_EQ(nulls->server.max_body_bytes, 10485760);
}

// The defences against hostile clients are on unless the file switches them off.
TEST_F(ConfigTest, ServerLimitsHaveSafeDefaults) {
  auto cfg = LoadText("server:\n  idle_timeout_seconds: 0\n  max_page_size: 50\n");
  ASSERT_TRUE(cfg) << cfg.error().message;
  const ServerConfig& s = cfg->server;
  EXPECT_EQ(s.header_timeout_seconds, 10);
  EXPECT_EQ(s.idle_timeout_seconds, 0);
  EXPECT_EQ(s.body_timeout_seconds, 60);
  EXPECT_EQ(s.write_timeout_seconds, 60);
  EXPECT_EQ(s.max_connections, 10000);
  EXPECT_EQ(s.max_connections_per_ip, 0);
  EXPECT_EQ(s.bind, "");
  EXPECT_EQ(cfg->database.statement_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.max_template_bytes, 1048576);
  EXPECT_EQ(s.max_page_size, 50);
}

TEST_F(ConfigTest, ExtensionPicksTheFormat) {
  std::string body = "server:\n  port: 1\n";
  auto yml = Load(Write(body, "c.yml"));
  ASSERT_TRUE(yml) << yml.error().message;
  EXPECT_EQ(yml->server.port, 1);

  auto json = Load(Write(body, "c.json"));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "read config: Unsupported Config Type \"json\"");
  auto none = Load(Write(body, "config"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "read config: Unsupported Config Type \"\"");
}

TEST_F(ConfigTest, ReadFailures) {
  auto missing = Load("config/nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "read config: open config/nope.yaml: no such file or directory");

  fs::create_directory(dir_ / "d.yaml");
  auto dir = Load((dir_ / "d.yaml").string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message,
            "read config: read " + (dir_ / "d.yaml").string() + ": is a directory");

  for (const char* bad : {"server:\n  port: [1\n", "a: b: c\n", "- 1\n- 2\n", "just text\n",
                          "server:\n  port: 1\n  port: 2\n"}) {
    auto r = LoadText(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("read config: While parsing config: yaml: line "))
        << r.error().message;
  }
}

TEST_F(ConfigTest, EnvironmentOverridesOnlyKeysInTheFile) {
  env_.Set("NOTIFY_SERVER_PORT", "7000");
  env_.Set("NOTIFY_SERVER_ADMIN_KEY", "from-env");
  env_.Set("NOTIFY_REDIS_HOST", "cache.local");    // redis.host is not in the file
  env_.Set("NOTIFY_DATABASE_HOST", "");            // set but empty: ignored
  env_.Set("NOTIFY_SERVER_MAX_BODY_BYTES", "64");  // not in the file: the default stays
  auto cfg = LoadText(R"(
server:
  port: 8080
  admin_key: ""
database:
  host: db.local
redis:
  port: 6379
)");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->server.port, 7000);
  EXPECT_EQ(cfg->server.admin_key, "from-env");
  EXPECT_EQ(cfg->redis.host, "");
  EXPECT_EQ(cfg->database.host, "db.local");
  EXPECT_EQ(cfg->server.max_body_bytes, 10485760);
}

TEST_F(ConfigTest, ExpansionOfValues) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const char* yaml;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"default used when unset",
       {{"PORT", std::nullopt}},
       "server:\n  port: ${PORT:-8080}\n",
       [](const Config& c) { EXPECT_EQ(c.server.port, 8080); }},
      {"set variable wins",
       {{"PORT", "9090"}},
       "server:\n  port: ${PORT:-8080}\n",
       [](const Config& c) { EXPECT_EQ(c.server.port, 9090); }},
      {"set but empty gives empty, hence 0",
       {{"PORT", ""}},
       "server:\n  port: ${PORT:-8080}\n",
       [](const Config& c) { EXPECT_EQ(c.server.port, 0); }},
      {"unset without default is empty",
       {{"DB_PASSWORD", std::nullopt}},
       "database:\n  password: ${DB_PASSWORD}\n",
       [](const Config& c) { EXPECT_EQ(c.database.password, ""); }},
      {"no ${ means no expansion at all",
       {{"HOME", "/home/u"}, {"X", "x"}},
       "smtp:\n  host: $HOME/x\n  user: $HOME/${X}\n",
       [](const Config& c) {
         EXPECT_EQ(c.smtp.host, "$HOME/x");
         EXPECT_EQ(c.smtp.user, "/home/u/x");
       }},
      {"override from the environment is expanded",
       {{"NOTIFY_SMTP_HOST", "${MAIL_HOST:-mail}.local"}, {"MAIL_HOST", std::nullopt}},
       "smtp:\n  host: ignored\n",
       [](const Config& c) { EXPECT_EQ(c.smtp.host, "mail.local"); }},
      {"default cut at the first }",
       {{"A", std::nullopt}},
       "smtp:\n  from: ${A:-x}y}z\n",
       [](const Config& c) { EXPECT_EQ(c.smtp.from, "xy}z"); }},
      {"substituted text is not scanned again",
       {{"A", "${B}"}, {"B", "b"}},
       "smtp:\n  from: <${A}>\n",
       [](const Config& c) { EXPECT_EQ(c.smtp.from, "<${B}>"); }},
      {"bad references",
       {{"A", "a"}},
       "smtp:\n  from: \"${}|$A|${A|$\"\n",
       [](const Config& c) { EXPECT_EQ(c.smtp.from, "|a|A|$"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto cfg = LoadText(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().message;
    c.check(*cfg);
  }
}

TEST_F(ConfigTest, IntegerFields) {
  struct Case {
    const char* value;  // as written after "port: "
    int64_t want;
  };
  const Case ok[] = {
      {"8080", 8080},
      {"\"8080\"", 8080},
      {"-5", -5},
      {"+5", 5},
      {"0x1F", 31},
      {"\"0x1f\"", 31},
      {"\"010\"", 8},
      {"010", 8},
      {"0o17", 15},
      {"\"0b101\"", 5},
      {"\"-1_000\"", -1000},
      {"1_000", 1000},
      {"true", 1},
      {"false", 0},
      {"\"\"", 0},
      {"1e3", 1000},
      {"08", 8},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : ok) {
    auto cfg = LoadText(std::string("server:\n  port: ") + c.value + "\n");
    ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().message;
    EXPECT_EQ(cfg->server.port, c.want) << c.value;
  }
  const char* bad[] = {"1.5",
                       "\"1.5\"",
                       "abc",
                       "\"true\"",
                       "\"1__0\"",
                       "\"_1\"",
                       "\"0x\"",
                       "[1]",
                       "{a: 1}",
                       ".inf",
                       "9223372036854775808",
                       "\"-9223372036854775809\""};
  for (const char* value : bad) {
    auto cfg = LoadText(std::string("server:\n  port: ") + value + "\n");
    ASSERT_FALSE(cfg) << value;
    EXPECT_TRUE(cfg.error().message.starts_with("unmarshal config: 1 error(s) decoding:\n\n* "))
        << cfg.error().message;
    EXPECT_NE(cfg.error().message.find("'server.port'"), std::string::npos) << cfg.error().message;
  }
}

TEST_F(ConfigTest, BooleanFields) {
  auto defaults = LoadText("");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_TRUE(defaults->metrics.enabled);
  EXPECT_EQ(defaults->metrics.path, "/metrics");
  EXPECT_FALSE(defaults->metrics.admin_only);

  struct Case {
    const char* value;  // as written after "enabled: "
    bool want;
  };
  const Case ok[] = {{"true", true},  {"false", false}, {"\"false\"", false}, {"\"True\"", true},
                     {"\"t\"", true}, {"\"0\"", false}, {"0", false},         {"2", true},
                     {"\"\"", false}, {"~", true}};
  for (const auto& c : ok) {
    auto cfg = LoadText(std::string("metrics:\n  enabled: ") + c.value + "\n");
    ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().message;
    EXPECT_EQ(cfg->metrics.enabled, c.want) << c.value;
  }
  for (const char* value : {"\"yes\"", "1.5", "[true]"}) {
    auto cfg = LoadText(std::string("metrics:\n  enabled: ") + value + "\n");
    ASSERT_FALSE(cfg) << value;
    EXPECT_NE(cfg.error().message.find("'metrics.enabled'"), std::string::npos)
        << cfg.error().message;
  }
  // An override from the environment is text.
  env_.Set("NOTIFY_METRICS_ADMIN_ONLY", "true");
  auto env = LoadText("metrics:\n  admin_only: false\n");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_TRUE(env->metrics.admin_only);
}

TEST_F(ConfigTest, DeliveryDefaultsKeepOneAttemptAndDurationsRead) {
  auto none = LoadText("server:\n  port: 1\n");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->delivery.record_outcome);
  EXPECT_EQ(none->delivery.max_attempts, 1);
  EXPECT_EQ(none->delivery.backoff_initial, std::chrono::seconds(1));
  EXPECT_EQ(none->delivery.backoff_max, std::chrono::minutes(5));

  struct Case {
    const char* value;  // as written after "backoff_max: "
    int64_t want_ms;
  };
  const Case ok[] = {{"1s", 1000},          {"300ms", 300},   {"5m", 300'000},
                     {"1h30m", 5'400'000},  {"1.5s", 1500},   {"0", 0},
                     {"7", 7000},           {"\"2s\"", 2000}, {"30d", 2'592'000'000},
                     {"1d12h", 129'600'000}};
  for (const auto& c : ok) {
    auto cfg = LoadText(std::string("delivery:\n  backoff_max: ") + c.value + "\n");
    ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().message;
    EXPECT_EQ(cfg->delivery.backoff_max.count(), c.want_ms) << c.value;
  }
  for (const char* on : {"true", "\"true\"", "1", "\"1\""}) {
    auto cfg = LoadText(std::string("delivery:\n  record_outcome: ") + on + "\n");
    ASSERT_TRUE(cfg) << on << ": " << cfg.error().message;
    EXPECT_TRUE(cfg->delivery.record_outcome) << on;
  }
  auto kept = LoadText("message_log:\n  retention: 30d\n");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->message_log.retention, std::chrono::hours(24 * 30));
  EXPECT_EQ(none->message_log.retention.count(), 0);  // kept for ever
  for (const char* bad : {"s", "1x", "1.2.3s", "-1s", "[1]", "1w"}) {
    auto cfg = LoadText(std::string("delivery:\n  backoff_max: ") + bad + "\n");
    ASSERT_FALSE(cfg) << bad;
    EXPECT_NE(cfg.error().message.find("'delivery.backoff_max'"), std::string::npos)
        << cfg.error().message;
  }
}

TEST_F(ConfigTest, RenderSettingsTakeTheirValuesOnly) {
  auto none = LoadText("server:\n  port: 1\n");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->render.missing_key, "error");
  EXPECT_EQ(none->render.on_failure, "reject");
  EXPECT_FALSE(none->render.exact_integers);

  auto shipped =
      LoadText("render:\n  missing_key: zero\n  on_failure: deliver\n  exact_integers: true\n");
  ASSERT_TRUE(shipped) << shipped.error().message;
  EXPECT_EQ(shipped->render.missing_key, "zero");
  EXPECT_EQ(shipped->render.on_failure, "deliver");
  EXPECT_TRUE(shipped->render.exact_integers);

  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"render:\n  missing_key: error\n  on_failure: reject\n", nullptr},
      {"render:\n  missing_key: \"\"\n  on_failure: \"\"\n", nullptr},
      {"render:\n  missing_key: Zero\n",
       "unmarshal config: 1 error(s) decoding:\n\n* 'render.missing_key' must be one of error, "
       "zero, got 'Zero'"},
      {"render:\n  on_failure: drop\n  missing_key: 1\n",
       "unmarshal config: 2 error(s) decoding:\n\n* 'render.missing_key' must be one of error, "
       "zero, got '1'\n* 'render.on_failure' must be one of reject, deliver, got 'drop'"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadText(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(cfg) << c.text << ": " << cfg.error().message;
    } else {
      ASSERT_FALSE(cfg) << c.text;
      EXPECT_EQ(cfg.error().message, c.error);
    }
  }
}

TEST_F(ConfigTest, SendRatesPerChannelType) {
  auto none = LoadText("server:\n  port: 1\n");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->delivery.rate_limits.empty()) << "no limit unless configured";

  auto cfg = LoadText(
      "delivery:\n  rate_limits:\n    dingtalk: 20/1m\n    wecom: \"20/60s\"\n    bark: 0\n"
      "    email: 5/1h30m\n");
  ASSERT_TRUE(cfg) << cfg.error().message;
  const auto& r = cfg->delivery.rate_limits;
  EXPECT_EQ(r.at("dingtalk"), (SendRate{20, std::chrono::minutes(1)}));
  EXPECT_EQ(r.at("wecom"), (SendRate{20, std::chrono::minutes(1)}));
  EXPECT_FALSE(r.at("bark").limited());
  EXPECT_EQ(r.at("email"), (SendRate{5, std::chrono::minutes(90)}));
  EXPECT_NE(Describe(*cfg).find("delivery.rate_limits.dingtalk: 20/60000ms\n"), std::string::npos)
      << Describe(*cfg);

  struct Bad {
    const char* value;
    const char* want;  // part of the message
  } bad[] = {
      {"20", "want <count>/<duration>, e.g. 20/1m"}, {"20/minute", "time: invalid duration"},
      {"x/1m", "want <count>/<duration>"},           {"-1/1m", "want <count>/<duration>"},
      {"5/0", "the duration must be positive"},      {"[1]", "'delivery.rate_limits.dingtalk'"},
  };
  for (const auto& b : bad) {
    auto failed =
        LoadText(std::string("delivery:\n  rate_limits:\n    dingtalk: ") + b.value + "\n");
    ASSERT_FALSE(failed) << b.value;
    EXPECT_NE(failed.error().message.find(b.want), std::string::npos) << failed.error().message;
    EXPECT_NE(failed.error().message.find("'delivery.rate_limits.dingtalk'"), std::string::npos)
        << failed.error().message;
  }
  auto not_a_map = LoadText("delivery:\n  rate_limits: 20/1m\n");
  ASSERT_FALSE(not_a_map);
  EXPECT_NE(not_a_map.error().message.find("'delivery.rate_limits' expected a map"),
            std::string::npos)
      << not_a_map.error().message;

  // Overrides from the environment, for a key the file has.
  env_.Set("NOTIFY_DELIVERY_RATE_LIMITS_DINGTALK", "10/30s");
  auto env = LoadText("delivery:\n  rate_limits:\n    dingtalk: 20/1m\n");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->delivery.rate_limits.at("dingtalk"), (SendRate{10, std::chrono::seconds(30)}));
}

TEST_F(ConfigTest, TextFieldsTakeScalarsAsText) {
  auto cfg = LoadText(R"(
server:
  admin_key: 123
smtp:
  host: true
  user: 1.50
  password: 0x10
  from: "0x10"
)");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->server.admin_key, "123");
  EXPECT_EQ(cfg->smtp.host, "1");
  EXPECT_EQ(cfg->smtp.user, "1.5");
  EXPECT_EQ(cfg->smtp.password, "16");  // YAML reads unquoted 0x10 as a number
  EXPECT_EQ(cfg->smtp.from, "0x10");

  auto list = LoadText("smtp:\n  host: [a, b]\n");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message,
            "unmarshal config: 1 error(s) decoding:\n\n* 'smtp.host' expected type 'string', "
            "got unconvertible type '[]interface {}', value: '[a b]'");
}

// Lists of addresses come as YAML lists or, from an environment override, as one text of
// comma-separated items.
TEST_F(ConfigTest, ListFieldsTakeListsOrCommaSeparatedText) {
  struct Case {
    const char* yaml;
    std::optional<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"redis:\n  sentinels: [\"a:1\", b:2]\n", std::nullopt, {"a:1", "b:2"}},
      {"redis:\n  sentinels: \" a:1 , ,b:2\"\n", std::nullopt, {"a:1", "b:2"}},
      {"redis:\n  sentinels: []\n", std::nullopt, {}},
      {"redis:\n  sentinels: \"\"\n", std::nullopt, {}},
      {"redis:\n  sentinels: [a:1]\n", "c:3,d:4", {"c:3", "d:4"}},
  };
  for (const Case& c : cases) {
    env_.Set("NOTIFY_REDIS_SENTINELS", c.env);
    auto cfg = LoadText(c.yaml);
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().message;
    EXPECT_EQ(cfg->redis.sentinels, c.want) << c.yaml;
  }
  env_.Set("NOTIFY_REDIS_SENTINELS", std::nullopt);

  auto cfg = LoadText(
      "redis:\n  sentinels: [\"127.0.0.1:26379\", \"h:x\"]\n  sentinel_password: pw\n"
      "  reconnect: true\n");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_TRUE(cfg->redis.reconnect);
  std::string shown = Describe(*cfg);
  EXPECT_NE(shown.find("redis.sentinels: [\"127.0.0.1:26379\", \"h:x\"]\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("redis.sentinel_password: \"********\"\n"), std::string::npos) << shown;
  EXPECT_EQ(Validate(*cfg),
            (std::vector<std::string>{"redis.sentinels: address h:x: invalid port",
                                      "redis.master_name: required with redis.sentinels"}));

  auto map = LoadText("redis:\n  sentinels: {a: 1}\n");
  ASSERT_FALSE(map);
  EXPECT_NE(map.error().message.find("'redis.sentinels' expected type '[]string'"),
            std::string::npos)
      << map.error().message;
}

TEST_F(ConfigTest, ErrorsNeverShowASecretsValue) {
  struct Case {
    std::string yaml;
    std::string key;  // named in the error
  };
  const Case cases[] = {
      {"database:\n  password: [hunter2]\n", "'database.password'"},
      {"server:\n  admin_key: {hunter2}\n", "'server.admin_key'"},
      {"redis:\n  password: {hunter2: x}\n", "'redis.password'"},
      {"smtp:\n  password: [a, [hunter2]]\n", "'smtp.password'"},
      {"smtp:\n  password: {hunter2: 1, hunter2: 2}\n", "already defined"},
      {"redis:\n  sentinel_password: [hunter2]\n", "'redis.sentinel_password'"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadText(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().message.find("hunter2"), std::string::npos) << cfg.error().message;
    EXPECT_NE(cfg.error().message.find(c.key), std::string::npos) << cfg.error().message;
  }
}

TEST_F(ConfigTest, DecodeErrorsAreAllReportedInOrder) {
  env_.Set("NOTIFY_SERVER_PORT", "abc");
  auto cfg = LoadText("server:\n  port: 1\nredis:\n  db: x\ndatabase: 5\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message,
            "unmarshal config: 3 error(s) decoding:\n\n"
            "* 'database' expected a map, got 'int'\n"
            "* cannot parse 'redis.db' as int: strconv.ParseInt: parsing \"x\": invalid syntax\n"
            "* cannot parse 'server.port' as int: strconv.ParseInt: parsing \"abc\": invalid "
            "syntax");
}

TEST_F(ConfigTest, AnchorsAndMergeKeys) {
  auto cfg = LoadText(R"(
common: &common
  host: shared.local
  port: 1
database:
  <<: *common
  port: 3306
redis: *common
)");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->database.host, "shared.local");
  EXPECT_EQ(cfg->database.port, 3306);
  EXPECT_EQ(cfg->redis.host, "shared.local");
  EXPECT_EQ(cfg->redis.port, 1);

  // An alias inside the node it names makes an endless tree: an error, not a crash.
  for (const char* text : {"database: &d\n  host: h\n  other: *d\n", "a: &l\n  - *l\n"}) {
    auto loop = LoadText(text);
    ASSERT_FALSE(loop) << text;
    EXPECT_NE(loop.error().message.find("nesting too deep"), std::string::npos)
        << loop.error().message;
  }
}

TEST(ExpandTest, Grammar) {
  // The lookup shows exactly which inner text each reference hands over.
  auto show = [](std::string_view inner) { return "[" + std::string(inner) + "]"; };
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"${A}", "[A]"},
      {"${A:-x}", "[A:-x]"},
      {"${A:-x}y}", "[A:-x]y}"},
      {"${A}${B}", "[A][B]"},
      {"$A", "[A]"},
      {"$A_1b-c", "[A_1b]-c"},
      {"$1abc", "[1]abc"},
      {"$$", "[$]"},
      {"$$A", "[$]A"},
      {"$*x", "[*]x"},
      {"$-", "[-]"},
      {"${*}", "[*]"},
      {"${@x}", "[@x]"},
      {"${{}", "[{]"},
      {"a${}b", "ab"},
      {"a${b", "ab"},
      {"$/x", "$/x"},
      {"x$", "x$"},
      {"$", "$"},
      {"é$Aé", "é[A]é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::Expand(c.in, show), c.want) << c.in;
  }
}

TEST(ExpandTest, LookupDefaults) {
  EnvGuard env;
  env.Set("CFG_T_SET", "v");
  env.Set("CFG_T_EMPTY", "");
  env.Set("CFG_T_UNSET", std::nullopt);
  EXPECT_EQ(internal::LookupEnv("CFG_T_SET"), "v");
  EXPECT_EQ(internal::LookupEnv("CFG_T_UNSET"), "");
  EXPECT_EQ(internal::LookupEnv("CFG_T_SET:-d"), "v");
  EXPECT_EQ(internal::LookupEnv("CFG_T_EMPTY:-d"), "");
  EXPECT_EQ(internal::LookupEnv("CFG_T_UNSET:-d:-e"), "d:-e");
  EXPECT_EQ(internal::LookupEnv("CFG_T_UNSET:-"), "");
  // A name holding "=" is never set, whatever the environment holds.
  env.Set("CFG_T_EQ", "x=y");
  EXPECT_EQ(internal::LookupEnv("CFG_T_EQ=x:-d"), "d");
}

TEST(IntLiteralTest, Forms) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case ok[] = {
      {"0", 0},
      {"10", 10},
      {"+10", 10},
      {"-10", -10},
      {"010", 8},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : ok) {
    auto v = internal::ParseIntLiteral(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(*v, c.want) << c.in;
  }
  const char* syntax[] = {"",   "abc", "1__0", "_1", "1_", "08",  "0x",
                          "0b", "+-1", "1.5",  " 1", "1 ", "0b2", "-"};
  for (const char* in : syntax) {
    auto v = internal::ParseIntLiteral(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().message,
              "strconv.ParseInt: parsing " + internal::QuoteText(in) + ": invalid syntax");
  }
  for (const char* in : {"9223372036854775808", "-9223372036854775809", "0x1_0000_0000_0000_0000",
                         "99999999999999999999999"}) {
    auto v = internal::ParseIntLiteral(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().message,
              std::string("strconv.ParseInt: parsing \"") + in + "\": value out of range");
  }
  EXPECT_EQ(internal::QuoteText("a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\"");
}

}  // namespace
}  // namespace config
