#pragma once
// Helpers of the configuration-command tests: a binary serving the UI in a
// temporary HOME, argument objects built from records, and the stored keys
// and document read back beside the running binary.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/record.hpp"
#include "config/credentials.hpp"
#include "config/store_db.hpp"
#include "e2e/forward_support.hpp"
#include "e2e/ui_support.hpp"

namespace vantrel::testing {

// A JSON object from already written member values.
inline std::string args(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += json::write(boost::json::value(key)) + ":" + value;
  }
  return out + "}";
}
inline std::string text(std::string_view value) {
  return json::write(boost::json::value(value));
}
template <typename T>
std::string record(const T& value) {
  return json::to_json(value);
}

// The key stored under `account`, opened with the data key beside the
// database; none when there is no row.
inline std::optional<std::string> stored_key(const TempHome& home, std::string_view account) {
  auto key =
      config::CredentialKey::load_or_create(home.path() / ".vantrel" / config::kCredentialKeyFile);
  auto connection = config::db::Connection::open(database(home));
  if (!key || !connection) {
    ADD_FAILURE() << "cannot read the credentials";
    return std::nullopt;
  }
  auto stmt = connection->prepare("SELECT value FROM credentials WHERE account = ?1");
  if (!stmt || !stmt->bind({account})) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return key->open(stmt->text(0).value_or(""));
}

inline void run_sql(const TempHome& home, std::string_view sql) {
  auto connection = config::db::Connection::open(database(home));
  ASSERT_TRUE(connection);
  auto done = connection->exec_batch(std::string(sql).c_str());
  ASSERT_TRUE(done) << done.error().chain();
}

// The stored document, read without a store.
inline config::AppConfig document(const TempHome& home) {
  auto read = read_document(home);
  EXPECT_TRUE(read) << read.error().chain();
  return read ? std::move(*read) : config::AppConfig{};
}

// A usable model for connections: an enabled provider "p" and its model
// "m1".
inline void seed_model(const TempHome& home) {
  auto store = open_store(home);
  ASSERT_TRUE(store) << store.error().chain();
  configure(**store, [](config::AppConfig& c) {
    config::Provider p;
    p.id = "p";
    p.name = "P";
    p.base_url = "https://api.example.com/v1";
    p.enabled = true;
    c.providers.push_back(p);
    config::Model m;
    m.id = "m1";
    m.provider_id = "p";
    m.model_id = "gpt-x";
    m.name = "GPT X";
    m.enabled = true;
    c.models.push_back(m);
  });
}

// `vantrel --serve-ui --port 0` in its own HOME.
class ConfigCommandsTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra_env = {}) {
    process_.emplace(home_.path(), std::vector<std::string>{"--serve-ui", "--port", "0"},
                     VANTREL_BINARY, std::move(extra_env));
    auto ui = ui_address(*process_);
    ASSERT_TRUE(ui) << process_->standard_error();
    ui_ = *ui;
  }
  void TearDown() override {
    if (process_ && !process_->wait_exit(std::chrono::milliseconds(0))) {
      process_->signal(SIGTERM);
      EXPECT_EQ(process_->wait_exit(std::chrono::seconds(10)), 0) << process_->standard_error();
    }
  }

  boost::json::value call(std::string_view cmd, std::string_view arguments = "{}") {
    return ipc(ui_, cmd, arguments);
  }
  // The answer's value; the test fails when it is an error.
  boost::json::value ok(std::string_view cmd, std::string_view arguments = "{}") {
    return ok_of(call(cmd, arguments));
  }
  std::string error(std::string_view cmd, std::string_view arguments = "{}") {
    return error_of(call(cmd, arguments));
  }

  TempHome home_;
  std::optional<VantrelProcess> process_;
  UiAddress ui_;
};

}  // namespace vantrel::testing
