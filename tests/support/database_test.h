// Test support: a test with a fresh directory in which it builds databases,
// with the pindrel binary or the library's Writer, and reads them back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pindrel/database.h"
#include "pindrel/writer.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {

// Each helper fails the calling test, rather than ending it, when a build or
// an open fails. Needs PINDREL_BIN, the path of the built tool.
class DatabaseTest : public ::testing::Test {
 protected:
  // Builds `pairs` with the pindrel binary into dir/name and returns its path.
  std::string build_with_tool(const Pairs& pairs, const std::string& name = "tool.db") {
    write_file(dir.file("input"), record_stream(pairs));
    RunOptions options;
    options.stdin_path = dir.file("input");
    RunResult r = run({PINDREL_BIN, dir.file(name), dir.file(name + ".tmp")}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(name);
  }
  std::string build_with_writer(const Pairs& pairs, const std::string& name = "writer.db") {
    auto w = Writer::create(dir.file(name), dir.file(name + ".tmp"));
    EXPECT_TRUE(w.ok()) << w.status().message();
    if (!w.ok()) return dir.file(name);
    for (const auto& [key, data] : pairs) EXPECT_TRUE(w->add(key, data).ok());
    Status s = w->commit();
    EXPECT_TRUE(s.ok()) << s.message();
    return dir.file(name);
  }
  Database open(const std::string& path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return std::move(*db);
  }
  // Every record's data for `key` in a Database, or in anything else that
  // finds a key's records with a KeyCursor (a set).
  template <typename Source>
  static std::vector<std::string> all_data(const Source& db, const std::string& key) {
    std::vector<std::string> found;
    KeyCursor c = db.find(key);
    while (c.next()) found.emplace_back(c.data());
    EXPECT_TRUE(c.status().ok()) << c.status().message();
    return found;
  }

  TempDir dir;
};

}  // namespace pindrel::test
