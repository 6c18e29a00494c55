// FastClaw's database, made by the test in both layouts of its `configs`
// table, connected to and restored from the gateway.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/store_db.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"

namespace vantrel::fastclaw_adapter {
namespace {

namespace fs = std::filesystem;

// Compared letter for letter with the sql column of sqlite_master, where SQLite keeps the text of
// the CREATE statement. A changed space or line break in the adapter's statement fails the test as
// surely as a changed column. The primary key on kind leaves room for one backup per kind, and
// original_data may be null because a row that connect inserted has no earlier content.
constexpr const char* kBackupSql =
    "CREATE TABLE vantrel_config_backup (kind TEXT PRIMARY KEY, target_id TEXT NOT NULL, "
    "original_data TEXT, "
    "original_enabled INTEGER)";
// Matched verbatim like the backup statement. Here applied may not be null: it holds the JSON that
// connect wrote, next to the port it was written for.
constexpr const char* kOwnedSql =
    "CREATE TABLE vantrel_config_owned (kind TEXT PRIMARY KEY, port INTEGER NOT NULL, applied TEXT "
    "NOT NULL)";

// The defaults carry part of the test: insert() names neither scope column, so its rows land in
// the global scope. The fixed old updated_at lets a test see that connect has moved the time
// stamp.
const char* const kScopeTable =
    "CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, scope TEXT NOT NULL DEFAULT "
    "'system', "
    "scope_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
    "data TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT '2020-01-01 00:00:00')";
// Same table with the global scope expressed as two empty strings, which are again the defaults
// that insert() relies on.
const char* const kUserAgentTable =
    "CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, user_id TEXT NOT NULL DEFAULT "
    "'', "
    "agent_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
    "data TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT '2020-01-01 00:00:00')";

using Row = std::vector<std::optional<std::string>>;

// A FastClaw home with its database, reached with SQLite directly so that
// the test sees exactly what is stored.
class FastClaw {
 public:
  // Passing nullptr makes the directory but no database file, for the test that expects the file
  // to stay absent. mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a
  // writable string and its final content is the directory's real name.
  explicit FastClaw(const char* table = kScopeTable) {
    std::string pattern = (fs::temp_directory_path() / "vantrel-fastclaw-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    path_ = dir_ / "fastclaw.db";
    if (table) exec(table);
  }
  // The error_code overload reports a failed removal through ec instead of throwing, since an
  // exception leaving a destructor would end the whole test program.
  ~FastClaw() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& path() const { return path_; }

  // Opens and closes its own connection per call, so the helper holds no lock while the adapter
  // works on the same file. sqlite3_open creates the file when it is missing, which is how the
  // constructor brings the database into being. The function must return void because ASSERT_EQ
  // leaves it with a plain return.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    // The message is null after a success, and sqlite3_free accepts that.
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // Reads values as text whatever their column type, so an enabled of 1 comes back as "1" and SQL
  // NULL as nullopt. Opening read-only means that a query cannot create a missing file. Failures
  // are recorded with ADD_FAILURE, since the ASSERT macros do not compile in a function returning
  // a value, and the caller then gets no rows.
  std::vector<Row> query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      ADD_FAILURE() << "open";
      return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        for (int k = 0; k < sqlite3_column_count(stmt); ++k) {
          // The pointer is valid just until the next step or finalize, so the text is copied into
          // the row at once.
          const auto* text = sqlite3_column_text(stmt, k);
          row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                             : std::nullopt);
        }
        rows.push_back(std::move(row));
      }
    }
    // Must come before the close: sqlite3_close refuses a connection that still has an open
    // statement. After a failed prepare stmt is null, which finalize ignores.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  // data and enabled of the global row of a kind and name; none when absent.
  std::optional<Row> row(const std::string& kind, const std::string& name) {
    // The tests index the result by this column order: 0 is data, 1 enabled, 2 id and 3
    // updated_at. Changing the order breaks them without a compile error.
    auto rows = query("SELECT data, enabled, id, updated_at FROM configs WHERE kind = '" + kind +
                      "' AND name = '" + name + "' AND " + filter_);
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
  // The values are pasted into the SQL text, so a single quote inside one would have to arrive
  // already doubled. Scope columns and updated_at are left to the table's defaults.
  void insert(const std::string& id, const std::string& kind, const std::string& name, int enabled,
              const std::string& data) {
    exec("INSERT INTO configs (id, kind, name, enabled, data) VALUES ('" + id + "', '" + kind +
         "', '" + name + "', " + std::to_string(enabled) + ", '" + data + "')");
  }
  // Every table's content, to compare the whole database before and after.
  std::map<std::string, std::vector<Row>> snapshot() {
    // Keyed by table name, so a newly created table makes two snapshots differ even when it is
    // empty. Sorting by the first column keeps the comparison independent of storage order.
    std::map<std::string, std::vector<Row>> all;
    for (const Row& table :
         query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      all[*table[0]] = query("SELECT * FROM " + *table[0] + " ORDER BY 1");
    }
    return all;
  }
  // The indexes that SQLite makes for the text primary keys do not show up here, because their
  // names begin with sqlite_ and not with the prefix.
  std::vector<std::string> our_tables() {
    std::vector<std::string> names;
    for (const Row& r :
         query("SELECT name FROM sqlite_master WHERE name LIKE 'vantrel%' ORDER BY name")) {
      names.push_back(*r[0]);
    }
    return names;
  }
  void set_filter(std::string filter) { filter_ = std::move(filter); }

 private:
  fs::path dir_;
  fs::path path_;
  // True for each row until a test sets the condition of its layout; row() appends it after AND,
  // so it can never be left empty.
  std::string filter_ = "1 = 1";
};

// Keys are in alphabetical order without spaces, as the adapter writes them, since the tests
// compare text and not parsed JSON. This is the form for "chat", whose address ends in /v1; for
// "messages" a test below expects the address without it.
const std::string kProvider9527 =
    R"({"apiBase":"http://127.0.0.1:9527/v1","apiKey":"vantrel-local-fastclaw","apiType":"openai-completions","models":[]})";

// Runs each test once per layout, true meaning the scope columns. The fixture is built anew for
// each run, so no database is shared between tests.
class BothLayouts : public ::testing::TestWithParam<bool> {
 protected:
  FastClaw fc{GetParam() ? kScopeTable : kUserAgentTable};
  // The conditions are written out here instead of being taken from row_filter, so what row()
  // finds does not depend on the code under test.
  void SetUp() override {
    fc.set_filter(GetParam() ? "scope = 'system' AND scope_id = ''"
                             : "user_id = '' AND agent_id = ''");
  }
};

// Starts from an empty configs table, so connect has to insert both the provider and the setting,
// and restore has to delete them rather than rewrite them.
TEST_P(BothLayouts, InsertedRowsGoAgainOnRestore) {
  ASSERT_TRUE(connect(fc.path(), 9527, "gpt-x", "chat"));

  auto provider = fc.row("provider", "vantrel");
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)[0], kProvider9527);
  EXPECT_EQ((*provider)[1], "1");
  const std::string id = *(*provider)[2];
  // The shape of a version 4 UUID: 36 characters with hyphens, the version digit being the first
  // one after the second hyphen. The groups of 8 and 4 digits and their two hyphens fill positions
  // 0 to 13, which puts it at index 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  auto setting = fc.row("setting", "agents.defaults");
  ASSERT_TRUE(setting);
  EXPECT_EQ((*setting)[0], R"({"model":"vantrel/gpt-x"})");

  // The two nulls record that there was no provider row before the connect, while target_id still
  // names the row that was inserted.
  EXPECT_EQ(
      fc.query("SELECT kind, target_id, original_data, original_enabled FROM vantrel_config_backup "
               "WHERE kind = 'provider'"),
      (std::vector<Row>{{"provider", id, std::nullopt, std::nullopt}}));
  EXPECT_EQ(fc.query("SELECT kind, port, applied FROM vantrel_config_owned ORDER BY kind"),
            (std::vector<Row>{{"provider", "9527", kProvider9527},
                              {"setting", "9527", R"({"model":"vantrel/gpt-x"})"}}));
  // Our tables are created with exactly these statements.
  EXPECT_EQ(fc.query("SELECT sql FROM sqlite_master WHERE name LIKE 'vantrel%' ORDER BY name"),
            (std::vector<Row>{{kBackupSql}, {kOwnedSql}}));

  EXPECT_EQ(binding(fc.path()), "gpt-x");
  EXPECT_TRUE(uses_port(fc.path(), 9527));
  EXPECT_FALSE(uses_port(fc.path(), 9526));

  ASSERT_TRUE(restore(fc.path()));
  EXPECT_FALSE(fc.row("provider", "vantrel"));
  EXPECT_FALSE(fc.row("setting", "agents.defaults"));
  EXPECT_TRUE(fc.query("SELECT * FROM vantrel_config_backup").empty());
  EXPECT_TRUE(fc.query("SELECT * FROM vantrel_config_owned").empty());
  // Restore empties the two tables but leaves them in place, so a later connect finds them there.
  EXPECT_EQ(fc.our_tables(),
            (std::vector<std::string>{"vantrel_config_backup", "vantrel_config_owned"}));
  EXPECT_EQ(binding(fc.path()), std::nullopt);
}

// Follows one pair of user rows through three connects and a restore. The keys come back sorted at
// each step, so the inserted extra of b then a is expected as a then b, even in the backup.
TEST_P(BothLayouts, ExistingRowKeepsItsKeysAndAUserKeyAddedBetweenSurvives) {
  fc.insert("p1", "provider", "vantrel", 0,
            R"({"apiKey":"sk-user","apiBase":"https://api.example/v1","extra":{"b":1,"a":2}})");
  fc.insert("s1", "setting", "agents.defaults", 1, R"({"model":"claude","theme":"dark"})");

  ASSERT_TRUE(connect(fc.path(), 9527, "m1", "messages"));
  EXPECT_EQ(
      (*fc.row("provider", "vantrel"))[0],
      R"({"apiBase":"http://127.0.0.1:9527","apiKey":"vantrel-local-fastclaw","apiType":"anthropic-messages","extra":{"a":2,"b":1},"models":[]})");
  // The row was inserted with enabled 0; connect turns it on, and the 0 has to survive in the
  // backup for the restore at the end.
  EXPECT_EQ((*fc.row("provider", "vantrel"))[1], "1");
  EXPECT_NE((*fc.row("provider", "vantrel"))[3], "2020-01-01 00:00:00");
  EXPECT_EQ((*fc.row("setting", "agents.defaults"))[0], R"({"model":"vantrel/m1","theme":"dark"})");

  // A second connect keeps the first backup.
  ASSERT_TRUE(connect(fc.path(), 9528, "m2", "chat"));
  EXPECT_EQ(
      fc.query("SELECT original_data, original_enabled FROM vantrel_config_backup ORDER BY kind"),
      (std::vector<Row>{
          {R"({"apiBase":"https://api.example/v1","apiKey":"sk-user","extra":{"a":2,"b":1}})", "0"},
          {R"({"model":"claude","theme":"dark"})", "1"}}));
  EXPECT_TRUE(uses_port(fc.path(), 9528));

  // The user adds a key, then the agent is connected again.
  fc.exec(
      R"(UPDATE configs SET data = '{"apiBase":"http://127.0.0.1:9528/v1","apiKey":"vantrel-local-fastclaw","apiType":"openai-completions","models":[],"extra":{"a":2,"b":1},"timeout":30}' WHERE id = 'p1')");
  ASSERT_TRUE(connect(fc.path(), 9529, "m3", "chat"));
  // Of the keys in the edited row, timeout is neither in the backup nor one that connect writes,
  // so the reconnection adds it to the saved original. The apiBase and apiKey values there are the
  // gateway's and do not replace the user's.
  EXPECT_EQ(
      fc.query("SELECT original_data FROM vantrel_config_backup WHERE kind = 'provider'"),
      (std::vector<Row>{
          {R"({"apiBase":"https://api.example/v1","apiKey":"sk-user","extra":{"a":2,"b":1},"timeout":30})"}}));

  ASSERT_TRUE(restore(fc.path()));
  // The expected updated_at is read from the same row, so this comparison checks data, enabled and
  // id and leaves the time open.
  EXPECT_EQ(
      *fc.row("provider", "vantrel"),
      (Row{
          R"({"apiBase":"https://api.example/v1","apiKey":"sk-user","extra":{"a":2,"b":1},"timeout":30})",
          "0", "p1", (*fc.row("provider", "vantrel"))[3]}));
  EXPECT_EQ((*fc.row("setting", "agents.defaults"))[0], R"({"model":"claude","theme":"dark"})");
  EXPECT_EQ((*fc.row("setting", "agents.defaults"))[1], "1");
}

TEST_P(BothLayouts, ADisabledRowStaysDisabled) {
  fc.insert("p1", "provider", "vantrel", 1, R"({"apiBase":"https://api.example/v1"})");
  ASSERT_TRUE(connect(fc.path(), 9527, "m", "chat"));
  fc.exec("UPDATE configs SET enabled = 0 WHERE id = 'p1'");
  // The two questions differ on a disabled row: binding needs the provider enabled, whereas
  // uses_port looks at the stored address and still says yes.
  EXPECT_EQ(binding(fc.path()), std::nullopt);
  EXPECT_TRUE(uses_port(fc.path(), 9527));
  ASSERT_TRUE(restore(fc.path()));
  EXPECT_EQ((*fc.row("provider", "vantrel"))[0], R"({"apiBase":"https://api.example/v1"})");
  // The backup held enabled 1, yet the row stays at 0: a row switched off while connected is not
  // switched on again by the restore.
  EXPECT_EQ((*fc.row("provider", "vantrel"))[1], "0");

  // Disabled between two connects: the reconnection records it as the
  // prior state, so the restore disables the row again.
  ASSERT_TRUE(connect(fc.path(), 9527, "m", "chat"));
  EXPECT_EQ((*fc.row("provider", "vantrel"))[1], "1");
  fc.exec("UPDATE configs SET enabled = 0 WHERE id = 'p1'");
  ASSERT_TRUE(connect(fc.path(), 9527, "m", "chat"));
  EXPECT_EQ(fc.query("SELECT original_enabled FROM vantrel_config_backup WHERE kind = 'provider'"),
            (std::vector<Row>{{"0"}}));
  ASSERT_TRUE(restore(fc.path()));
  EXPECT_EQ((*fc.row("provider", "vantrel"))[1], "0");
}

TEST_P(BothLayouts, RestoreRefusalsChangeNothing) {
  // Nothing to restore.
  ASSERT_TRUE(connect(fc.path(), 9527, "m", "chat"));
  ASSERT_TRUE(restore(fc.path()));
  // At this point the two adapter tables exist but are empty, so the refusal comes from the
  // missing backup rows and not from missing tables.
  auto before = fc.snapshot();
  auto none = restore(fc.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No Vantrel backup exists");
  EXPECT_EQ(fc.snapshot(), before);

  // The user's own provider row already pointed at the gateway's port.
  fc.insert("p1", "provider", "vantrel", 1,
            R"({"apiBase":"http://127.0.0.1:9527/v1","note":"mine"})");
  ASSERT_TRUE(connect(fc.path(), 9527, "m", "chat"));
  before = fc.snapshot();
  auto refused = restore(fc.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "FastClaw gateway endpoint could not be restored");
  EXPECT_EQ(fc.snapshot(), before);
}

// The provider row is fine and just the setting is bad: [1] is valid JSON but not an object. An
// unchanged snapshot therefore shows that the provider's change and the table creation are undone
// together with the failure.
TEST_P(BothLayouts, AFailedConnectLeavesNoNewTable) {
  fc.insert("p1", "provider", "vantrel", 1, R"({"apiBase":"https://api.example/v1"})");
  fc.insert("s1", "setting", "agents.defaults", 1, "[1]");
  auto before = fc.snapshot();
  auto r = connect(fc.path(), 9527, "m", "chat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid FastClaw configuration");
  EXPECT_EQ(fc.snapshot(), before);
  EXPECT_TRUE(fc.our_tables().empty());

  // Same expectation for text that does not parse at all.
  fc.exec("UPDATE configs SET data = '{not json' WHERE id = 's1'");
  before = fc.snapshot();
  ASSERT_FALSE(connect(fc.path(), 9527, "m", "chat"));
  EXPECT_EQ(fc.snapshot(), before);
}

TEST_P(BothLayouts, OtherScopesAreNotTouched) {
  if (GetParam()) {
    fc.exec(
        R"(INSERT INTO configs (id, kind, scope, scope_id, name, data) VALUES ('u', 'provider', 'user', 'x', 'vantrel', '{"apiBase":"http://127.0.0.1:1/v1"}'))");
  } else {
    fc.exec(
        R"(INSERT INTO configs (id, kind, user_id, agent_id, name, data) VALUES ('u', 'provider', 'bob', '', 'vantrel', '{"apiBase":"http://127.0.0.1:1/v1"}'))");
  }
  // The row does name port 1, but it belongs to a user and not to the global scope, so it does not
  // count.
  EXPECT_FALSE(uses_port(fc.path(), 1));
  ASSERT_TRUE(connect(fc.path(), 9527, "m", "chat"));
  EXPECT_EQ(fc.query("SELECT data FROM configs WHERE id = 'u'"),
            (std::vector<Row>{{R"({"apiBase":"http://127.0.0.1:1/v1"})"}}));
  // The second row is the global one that connect inserted; it did not take over the user's row of
  // the same kind and name.
  EXPECT_EQ(fc.query("SELECT count(*) FROM configs WHERE kind = 'provider'"),
            (std::vector<Row>{{"2"}}));
  ASSERT_TRUE(restore(fc.path()));
  EXPECT_EQ(fc.query("SELECT id FROM configs"), (std::vector<Row>{{"u"}}));
}

// With the record of what was applied gone, restore falls back on the managed keys. apiBase and
// apiKey return to their saved values although apiKey now reads "k", apiType and models go because
// the original had neither, and the user's own key stays.
TEST_P(BothLayouts, WithoutAnOwnershipRecordTheManagedKeysGoBack) {
  fc.insert("p1", "provider", "vantrel", 1,
            R"({"apiBase":"https://api.example/v1","apiKey":"sk"})");
  ASSERT_TRUE(connect(fc.path(), 9527, "m", "chat"));
  fc.exec("DROP TABLE vantrel_config_owned");
  fc.exec(
      R"(UPDATE configs SET data = '{"apiBase":"http://127.0.0.1:9527/v1","apiKey":"k","apiType":"t","models":[],"user":1}' WHERE id = 'p1')");
  ASSERT_TRUE(restore(fc.path()));
  EXPECT_EQ((*fc.row("provider", "vantrel"))[0],
            R"({"apiBase":"https://api.example/v1","apiKey":"sk","user":1})");
  EXPECT_FALSE(fc.row("setting", "agents.defaults"));
  EXPECT_TRUE(fc.query("SELECT * FROM vantrel_config_backup").empty());
}

// A missing target is no error for restore: the provider is not created again, the setting is
// still removed, and both records are cleared.
TEST_P(BothLayouts, RestoreAfterFastClawDeletedItsRow) {
  ASSERT_TRUE(connect(fc.path(), 9527, "m", "chat"));
  fc.exec("DELETE FROM configs WHERE kind = 'provider'");
  ASSERT_TRUE(restore(fc.path()));
  EXPECT_FALSE(fc.row("provider", "vantrel"));
  EXPECT_FALSE(fc.row("setting", "agents.defaults"));
  EXPECT_TRUE(fc.query("SELECT * FROM vantrel_config_backup").empty());
  EXPECT_TRUE(fc.query("SELECT * FROM vantrel_config_owned").empty());
}

// Bool() yields false and true. The generator replaces the numeric suffix of the test names; its
// results must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(FastClaw, BothLayouts, ::testing::Bool(), [](const auto& test) {
  return test.param ? "ScopeColumns" : "UserAgentColumns";
});

// Covers tables that fit both layouts, and ones that fit neither. In the first, the defaults u and
// a reveal which columns connect fills in: they survive in the inserted row, so the scope columns
// take precedence.
TEST(FastClawSchema, LayoutProbe) {
  FastClaw both(
      "CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT, scope TEXT DEFAULT 'system', scope_id "
      "TEXT DEFAULT "
      "'', user_id TEXT DEFAULT 'u', agent_id TEXT DEFAULT 'a', name TEXT, enabled INTEGER, data "
      "TEXT, "
      "updated_at TEXT)");
  ASSERT_TRUE(connect(both.path(), 9527, "m", "chat"));
  EXPECT_EQ(
      both.query("SELECT scope, scope_id, user_id, agent_id FROM configs WHERE kind = 'provider'"),
      (std::vector<Row>{{"system", "", "u", "a"}}));

  // Has user_id but no agent_id, so half of the second layout must not be accepted as that layout.
  FastClaw neither(
      "CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT, user_id TEXT, name TEXT, data TEXT)");
  FastClaw no_configs("CREATE TABLE other (x)");
  for (FastClaw* fc : {&neither, &no_configs}) {
    auto before = fc->snapshot();
    auto r = connect(fc->path(), 9527, "m", "chat");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unsupported FastClaw database schema");
    // The two read-only questions have no error to report here; an unusable schema simply reads as
    // not connected.
    EXPECT_EQ(binding(fc->path()), std::nullopt);
    EXPECT_FALSE(uses_port(fc->path(), 9527));
    EXPECT_EQ(fc->snapshot(), before);
  }

  auto c = config::db::Connection::open_existing(both.path(), config::db::Access::ReadOnly);
  ASSERT_TRUE(c);
  EXPECT_EQ(scope(*c), Layout::Scope);
  EXPECT_EQ(row_filter(Layout::Scope), "scope = 'system' AND scope_id = ''");
  EXPECT_EQ(row_filter(Layout::UserAgent), "user_id = '' AND agent_id = ''");
}

// The directory exists and just the file is missing, so an open that was allowed to create it
// would succeed and leave a file behind. The last check would catch that.
TEST(FastClawSchema, TheDatabaseIsNeverCreated) {
  FastClaw home(nullptr);
  ASSERT_FALSE(connect(home.path(), 9527, "m", "chat"));
  ASSERT_FALSE(restore(home.path()));
  EXPECT_EQ(binding(home.path()), std::nullopt);
  EXPECT_FALSE(uses_port(home.path(), 9527));
  EXPECT_FALSE(fs::exists(home.path()));
}

TEST(FastClawReadBack, BindingAndPortAnswers) {
  struct Case {
    const char* provider;
    int provider_enabled;
    const char* setting;
    // An empty string and nullopt are different answers: the model "vantrel/" is bound to an empty
    // name, while "claude" is not bound at all.
    std::optional<std::string> binding;
    bool uses_9527;
  };
  const Case cases[] = {
      {R"({"apiBase":"http://127.0.0.1:9527/v1"})", 1, R"({"model":"vantrel/a/b"})", "a/b", true},
      {R"({"apiBase":"http://127.0.0.1:9527/v1"})", 1, R"({"model":"vantrel/"})", "", true},
      {R"({"apiBase":"http://127.0.0.1:9527/v1"})", 0, R"({"model":"vantrel/a"})", std::nullopt,
       true},
      {R"({"apiBase":"http://127.0.0.1:9527/v1"})", 1, R"({"model":"claude"})", std::nullopt, true},
      {R"({"apiBase":"http://localhost:9527/v1"})", 1, R"({"model":"vantrel/a"})", std::nullopt,
       false},
      {R"({"apiBase":"http://127.0.0.1/v1"})", 1, R"({"model":"vantrel/a"})", std::nullopt, false},
      {R"({"apiBase":"http://127.0.0.1:80/v1"})", 1, R"({"model":"vantrel/a"})", "a", false},
      {R"({"apiBase":"http://127.1:9527/v1"})", 1, R"({"model":"vantrel/a"})", std::nullopt, true},
      {R"({"apiBase":"http://127.0.0.1.evil.example:9527/"})", 1, R"({"model":"vantrel/a"})",
       std::nullopt, false},
      {R"(not json)", 1, R"({"model":"vantrel/a"})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // A new database for each case, which lets the fixed ids p and s be inserted again.
    FastClaw fc;
    fc.insert("p", "provider", "vantrel", c.provider_enabled, c.provider);
    fc.insert("s", "setting", "agents.defaults", 1, c.setting);
    EXPECT_EQ(binding(fc.path()), c.binding);
    EXPECT_EQ(uses_port(fc.path(), 9527), c.uses_9527);
  }
}

TEST(FastClawLocking, RestoreFailsAtOnceWhileFastClawWrites) {
  FastClaw fc;
  ASSERT_TRUE(connect(fc.path(), 9527, "m", "chat"));
  auto holder = config::db::Connection::open_existing(fc.path(), config::db::Access::ReadWrite);
  // In SQLite's rollback-journal mode an exclusive transaction shuts out readers as well as
  // writers. That is why uses_port below answers false although the row does name port 9527.
  ASSERT_TRUE(holder && holder->exec_batch("BEGIN EXCLUSIVE"));
  auto r = restore(fc.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_FALSE(uses_port(fc.path(), 9527));
  ASSERT_TRUE(holder->exec_batch("COMMIT"));
  // Succeeds once the lock is released, so the failed attempt must have left the backup usable.
  EXPECT_TRUE(restore(fc.path()));
}

}  // namespace
}  // namespace vantrel::fastclaw_adapter
