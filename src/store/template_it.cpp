// Templates against the real MariaDB test server.
#include <gtest/gtest.h>

#include "store/store_it.h"

namespace store::it {
namespace {

TEST_F(StoreIT, Templates) {
  model::Template t{0, "deploy", "{{.a}} < b & c \xf0\x9f\x9a\x80", {}, {}};
  ASSERT_TRUE(st_->CreateTemplate(kBg, t));
  EXPECT_GT(t.ID, 0);
  auto got = st_->GetTemplate(kBg, t.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, t.Content);  // stored as given; only JSON escapes
  EXPECT_EQ(got->Name, "deploy");
  auto by_name = st_->GetTemplateByName(kBg, "deploy");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, t.ID);
  ASSERT_TRUE(st_->UpdateTemplate(kBg, t.ID, model::Template{0, "d2", "new", {}, {}}));
  auto list = st_->ListTemplates(kBg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "d2");
  EXPECT_EQ((*list)[0].Content, "new");
  model::Template dup{0, "d2", "x", {}, {}};
  auto failed = st_->CreateTemplate(kBg, dup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "create template: Error 1062 (23000): Duplicate entry 'd2' for key "
            "'uk_template_name'");
  ExpectNoRows(st_->GetTemplate(kBg, 0), "get template 0: sql: no rows in result set");
  ExpectNoRows(st_->GetTemplateByName(kBg, "deploy"),
               "get template by name deploy: sql: no rows in result set");
  ASSERT_TRUE(st_->DeleteTemplate(kBg, t.ID));
  auto empty = st_->ListTemplates(kBg);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace store::it
