// The database wrapper's opening of databases that belong to other programs.

#include "config/store_db.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace vantrel::config::db {
namespace {

using fixture::TempHome;

// A database as another program leaves it: rollback journal, one table.
void make_db(const std::filesystem::path& path, const char* create) {
  fixture::raw_run(path, create);
  // The file has to exist by now: `raw_run` made it through `Connection::open`, while
  // `open_existing` never creates one.
  auto c = Connection::open_existing(path, Access::ReadWrite);
  ASSERT_TRUE(c.has_value());
  // SQLite records write-ahead mode in the file itself, so leaving it here is what later
  // connections to this file find.
  ASSERT_TRUE(c->exec_batch("PRAGMA journal_mode = DELETE"));
}

TEST(OpenExisting, NeverCreatesTheFile) {
  TempHome home;
  const auto path = home.root() / "missing.db";
  // Write access is tried as well, because that is the mode in which SQLite could otherwise create
  // a file.
  for (Access access : {Access::ReadOnly, Access::ReadWrite}) {
    auto c = Connection::open_existing(path, access);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "unable to open database file");
  }
  // A relative "file:" name is a file name, not a URI.
  auto uri = Connection::open_existing("file:" + path.string() + "?mode=rwc", Access::ReadWrite);
  // Read as a URI, `mode=rwc` would ask SQLite to create the file. Read as a plain name, it points
  // into a directory called "file:" that does not exist, so the open fails.
  EXPECT_FALSE(uri.has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(OpenExisting, ReadOnlyRefusesWritesAndJournalModeIsKept) {
  TempHome home;
  const auto path = home.root() / "other.db";
  make_db(path, "CREATE TABLE t (a TEXT, b INTEGER)");

  auto writer = Connection::open_existing(path, Access::ReadWrite);
  ASSERT_TRUE(writer.has_value()) << writer.error().chain();
  auto mode = writer->prepare("PRAGMA journal_mode");
  // `prepare` is checked before `step` is dereferenced, and the step must land on a row before
  // column 0 can be read.
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->text(0), "delete");

  auto reader = Connection::open_existing(path, Access::ReadOnly);
  ASSERT_TRUE(reader.has_value());
  auto refused = reader->run("INSERT INTO t VALUES ('x', 1)");
  ASSERT_FALSE(refused.has_value());
  // The INSERT is refused by SQLite itself and its own message comes through unchanged.
  EXPECT_EQ(refused.error().message(), "attempt to write a readonly database");
}

TEST(Statement, NullParametersIntegerReadsAndNoRow) {
  TempHome home;
  const auto path = home.root() / "t.db";
  fixture::raw_run(path, "CREATE TABLE t (a TEXT, b INTEGER)");
  auto c = Connection::open_existing(path, Access::ReadWrite);
  ASSERT_TRUE(c.has_value());
  const std::optional<std::string> none;
  // An empty optional passed through `nullable` is bound as SQL NULL, for text and integer columns
  // alike.
  ASSERT_TRUE(c->run("INSERT INTO t VALUES (?1, ?2)",
                     {nullable(none), nullable(std::optional<std::int64_t>())}));
  ASSERT_TRUE(c->run("INSERT INTO t VALUES (?1, ?2)", {"x", std::int64_t{-7}}));

  auto stmt = c->prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt.has_value());
  // `step_row` demands a row and reports its absence as an error, whereas `step` below yields true
  // or false for row or end.
  ASSERT_TRUE(stmt->step_row());
  EXPECT_TRUE(stmt->is_null(0));
  EXPECT_EQ(stmt->text(0), std::nullopt);
  EXPECT_EQ(stmt->integer(1), std::nullopt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), "x");
  EXPECT_EQ(stmt->integer(1), -7);

  auto empty = c->prepare("SELECT a FROM t WHERE a = ?1");
  ASSERT_TRUE(empty && empty->bind({"nothing"}));
  auto row = empty->step_row();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "Query returned no rows");
  // The error equals `no_row()`, so a caller can tell an empty result from a database failure
  // without comparing text.
  EXPECT_EQ(row.error(), no_row());
}

TEST(OpenExisting, WithoutBusyTimeoutALockedDatabaseFailsAtOnce) {
  TempHome home;
  const auto path = home.root() / "t.db";
  make_db(path, "CREATE TABLE t (a TEXT)");
  auto holder = Connection::open_existing(path, Access::ReadWrite);
  ASSERT_TRUE(holder.has_value());
  // With the rollback journal set by `make_db`, an exclusive transaction shuts out other readers
  // and writers until it ends.
  ASSERT_TRUE(holder->exec_batch("BEGIN EXCLUSIVE"));

  auto other = Connection::open_existing(path, Access::ReadWrite);
  ASSERT_TRUE(other.has_value());
  auto r = other->run("INSERT INTO t VALUES ('x')");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "database is locked");
  ASSERT_TRUE(holder->exec_batch("COMMIT"));
  // The same connection works once the lock is gone, so the refused INSERT left it usable.
  EXPECT_TRUE(other->run("INSERT INTO t VALUES ('x')"));
}

}  // namespace
}  // namespace vantrel::config::db
