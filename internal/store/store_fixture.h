// A fresh store in a temporary folder for each test, plus a raw connection to the same file for
// looking at (or damaging) rows behind the store's back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sqlitex/sqlitex.h"
#include "store/store.h"

namespace orvane::store {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = DB::Open(Path());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto raw = sqlitex::Conn::Open(sqlitex::DSN(Path().string(), {"busy_timeout(5000)"}));
    ASSERT_TRUE(raw) << raw.error().Text();
    raw_.emplace(std::move(*raw));
  }
  void TearDown() override {
    raw_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path Path() const { return dir_ / "orvane.db"; }

  // Runs SQL on the raw connection and fails the test on an error.
  template <typename... Args>
  void Sql(std::string_view sql, const Args&... args) {
    auto r = raw_->Run(sql, args...);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The first column of the first row as an integer.
  template <typename... Args>
  int64_t Count(std::string_view sql, const Args&... args) {
    auto st = raw_->Query(sql, args...);
    EXPECT_TRUE(st) << st.error().Text();
    if (!st || !st->Step().value_or(false)) return -1;
    return st->Int(0);
  }

  std::filesystem::path dir_;
  std::unique_ptr<DB> db_;
  std::optional<sqlitex::Conn> raw_;
};

}  // namespace orvane::store
