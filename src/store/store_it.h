// The store's integration tests share one fixture: a store on a private database
// (notify_store_it) built from db/schema.sql, so that other test binaries sharing the MariaDB
// test server are not disturbed, emptied before each test.
#pragma once

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/environment.h"
#include "support/test_servers.h"

namespace store::it {

inline constexpr const char* kDatabase = "notify_store_it";
inline const base::Ctx kBg = base::Ctx::Background();

using testsupport::SchemaStatements;
using testsupport::TestDatabase;

inline std::string Must(const base::Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::string();
}

class StoreIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(SchemaStatements().size(), 6u);
    ASSERT_NO_FATAL_FAILURE(testsupport::CreateSchemaDatabase(kDatabase));
  }

  void SetUp() override {
    auto s = NewStore(TestDatabase(kDatabase));
    ASSERT_TRUE(s) << s.error().message;
    st_ = std::move(*s);
    for (const char* t : {"source", "template", "channel", "rule", "rule_channel", "message_log"}) {
      ASSERT_TRUE(st_->DB().Exec(kBg, std::string("DELETE FROM ") + t));
    }
  }
  void TearDown() override {
    if (st_) {
      EXPECT_TRUE(st_->Close());
    }
  }

  int64_t Count(const std::string& table) {
    auto rows = st_->DB().Query(kBg, "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(rows);
    int64_t n = -1;
    if (rows) {
      EXPECT_TRUE((*rows)[0].ScanAt(0, &n));
    }
    return n;
  }

  template <class T>
  static void ExpectNoRows(const base::Result<T>& r, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    EXPECT_TRUE(r.error().IsNotFound());
  }

  model::Source NewSource(std::string name, int64_t status = 1) {
    model::Source s{0, std::move(name), "", "json", "", status, {}, {}};
    EXPECT_TRUE(st_->CreateSource(kBg, s));
    return s;
  }
  model::Channel NewChannel(std::string name) {
    model::Channel c{0, std::move(name), "bark", R"({"url":"http://127.0.0.1:1"})", 1, {}, {}};
    EXPECT_TRUE(st_->CreateChannel(kBg, c));
    return c;
  }

  std::unique_ptr<Store> st_;
};

}  // namespace store::it
