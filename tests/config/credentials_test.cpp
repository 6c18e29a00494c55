#include "config/credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/store.hpp"
#include "config/store_fixture.hpp"

namespace vantrel::config {
namespace {

using namespace fixture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kKey = "sk-live-0123456789abcdef";

std::vector<std::string> stored_values(const fs::path& db) {
  return raw_column(db, "SELECT value FROM credentials ORDER BY account");
}

TEST(Credentials, KeysAreSealedAtRestAndReadBack) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->write_secret(provider_account("a"), kKey));
  ASSERT_TRUE(store->write_secret(std::string(kQelAccount), "qel-secret-key"));
  ASSERT_TRUE(store->update_checked(
      [](AppConfig&) -> Result<void> { return {}; },
      CredentialChange{provider_account("b"), provider_account("b"), "sk-typed-into-the-form"}));

  EXPECT_EQ(store->read_secret(provider_account("a")), kKey);
  EXPECT_EQ(store->read_secret(kQelAccount), "qel-secret-key");
  EXPECT_EQ(store->read_secret(provider_account("b")), "sk-typed-into-the-form");
  for (const auto& value : stored_values(home.db_path())) {
    EXPECT_THAT(value, StartsWith(kSealedPrefix));
  }
  const std::string bytes = file_bytes(home.db_path());
  for (std::string_view secret :
       {kKey, std::string_view("qel-secret-key"), std::string_view("sk-typed-into-the-form")}) {
    EXPECT_THAT(bytes, Not(HasSubstr(std::string(secret))));
  }
}

TEST(Credentials, ClearTextRowIsReadAndSealedAtNextOpen) {
  TempHome home;
  open_store(home.db_path());
  raw_run(home.db_path(), "INSERT INTO credentials (account, value) VALUES (?1, ?2)",
          {std::string_view("provider:old"), kKey});
  auto before = open_store(home.db_path());  // re-seals
  raw_run(home.db_path(), "INSERT INTO credentials (account, value) VALUES (?1, ?2)",
          {std::string_view("provider:late"), std::string_view("sk-late")});

  // A clear row written behind the store's back is still read as it is.
  EXPECT_EQ(before->read_secret("provider:late"), "sk-late");
  EXPECT_EQ(before->read_secret("provider:old"), kKey);

  auto store = open_store(home.db_path());
  for (const auto& value : stored_values(home.db_path())) {
    EXPECT_THAT(value, StartsWith(kSealedPrefix));
  }
  EXPECT_EQ(store->read_secret("provider:late"), "sk-late");
  EXPECT_EQ(store->read_secret("provider:old"), kKey);
  EXPECT_THAT(file_bytes(home.db_path()), Not(HasSubstr(std::string(kKey))));
}

TEST(Credentials, EmptyOrMissingKeyReadsAsNone) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->write_secret("provider:sealed-empty", ""));
  raw_run(home.db_path(), "INSERT INTO credentials (account, value) VALUES (?1, ?2)",
          {std::string_view("provider:clear-empty"), std::string_view("")});

  EXPECT_EQ(store->read_secret("provider:sealed-empty"), std::nullopt);
  EXPECT_EQ(store->read_secret("provider:clear-empty"), std::nullopt);
  EXPECT_EQ(store->read_secret("provider:missing"), std::nullopt);
  // Accounts are compared exactly.
  ASSERT_TRUE(store->write_secret("provider:A", "sk"));
  EXPECT_EQ(store->read_secret("provider:a"), std::nullopt);
}

TEST(Credentials, WriteReplacesAndDeleteOfUnknownSucceeds) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->write_secret("provider:a", "first"));
  ASSERT_TRUE(store->write_secret("provider:a", "second"));
  EXPECT_EQ(stored_values(home.db_path()).size(), 1u);
  EXPECT_EQ(store->read_secret("provider:a"), "second");

  ASSERT_TRUE(store->delete_secret("provider:a"));
  EXPECT_EQ(store->read_secret("provider:a"), std::nullopt);
  EXPECT_TRUE(store->delete_secret("provider:unknown"));
}

TEST(Credentials, EachReadSeesTheKeyAsStoredNow) {
  // Reads reuse one connection and its compiled statement: neither may keep
  // an older view of the database once a read is over.
  TempHome home;
  auto store = open_store(home.db_path());
  auto other = open_store(home.db_path());
  ASSERT_TRUE(store->write_secret("provider:a", "first"));
  EXPECT_EQ(store->read_secret("provider:a"), "first");
  EXPECT_EQ(store->read_secret("provider:a"), "first");
  ASSERT_TRUE(other->write_secret("provider:a", "second"));
  EXPECT_EQ(store->read_secret("provider:a"), "second");
  ASSERT_TRUE(other->delete_secret("provider:a"));
  EXPECT_EQ(store->read_secret("provider:a"), std::nullopt);
}

TEST(Credentials, FailuresCarryTheirMessageAndNeverTheKey) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->write_secret("provider:a", kKey));
  make_read_only(home.db_path());

  auto written = store->write_secret("provider:b", kKey);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "save local credential");
  EXPECT_THAT(written.error().chain(), Not(HasSubstr(std::string(kKey))));
  auto deleted = store->delete_secret("provider:a");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "delete local credential");

  fs::remove(home.db_path());
  fs::create_directory(home.db_path());
  auto unopenable = store->write_secret("provider:b", kKey);
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().message(), "open Vantrel database");
  EXPECT_EQ(store->read_secret("provider:a"), std::nullopt);
}

TEST(CredentialKey, SealedValuesAreFreshAndTamperEvident) {
  TempHome home;
  auto key = CredentialKey::load_or_create(home.root() / "k");
  ASSERT_TRUE(key) << key.error().chain();
  auto a = key->seal("secret");
  auto b = key->seal("secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(key->open(*a), "secret");

  std::string tampered = *a;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(key->open(tampered), std::nullopt);
  EXPECT_EQ(key->open(std::string(kSealedPrefix) + "zz"), std::nullopt);
  EXPECT_EQ(key->open(kSealedPrefix), std::nullopt);

  auto other = CredentialKey::load_or_create(home.root() / "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->open(*a), std::nullopt);
  // The same file gives the same key.
  auto again = CredentialKey::load_or_create(home.root() / "k");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->open(*a), "secret");
}

TEST(CredentialKey, DamagedKeyFileIsRefusedNotReplaced) {
  TempHome home;
  const fs::path file = home.root() / "k";
  std::ofstream(file) << "not a key\n";
  auto key = CredentialKey::load_or_create(file);
  ASSERT_FALSE(key);
  EXPECT_EQ(file_bytes(file), "not a key\n");

  TempHome second;
  open_store(second.db_path());
  std::ofstream(second.data_dir() / kCredentialKeyFile, std::ios::trunc) << "short";
  auto store = ConfigStore::open(second.db_path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "load Vantrel credential key");
}

}  // namespace
}  // namespace vantrel::config
