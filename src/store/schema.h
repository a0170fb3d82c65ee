// Setting up the database from the schema built into the binary (db/schema.sql at build time).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace store {

class Store;

// The text of db/schema.sql as it was when the binary was built.
std::string_view BuiltInSchema();

struct SchemaReport {
  std::vector<std::string> created;  // tables that were missing and are now there
  std::vector<std::string> matched;  // tables that were there already, as the schema has them
};

// Creates every table of the built-in schema that the database lacks, and checks that the
// tables already there have the schema's columns (names, order, types, nullability,
// defaults, collations) and indexes. Running it again changes nothing. Errors:
// "table <name> differs from the schema: <difference>" (kind Conflict), or
// "init schema: <database error>".
base::Result<SchemaReport> InitSchema(const base::Ctx& ctx, Store& store);

}  // namespace store
