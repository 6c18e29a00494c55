// Restore plans and restores of owned files, and a writer killed at random
// moments while applying.

#include "ownership/restore_plan.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "ownership/codec.hpp"
#include "ownership/journal.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ownership {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Port the tests apply and restore under. The URLs and the handwritten journal below spell 9527
// literally, so changing this constant means changing those texts too.
constexpr std::uint16_t kPort = 9527;

// A missing original means there was no file before the apply. With the applied text still in
// place nothing of the user's is left, so the plan is to remove, and the directory must end up
// empty, journal included.
TEST(RestorePlan, UnchangedFileWithoutOriginalIsRemoved) {
  TempDir dir;
  const auto file = dir / "config.json";
  ASSERT_TRUE(apply({file}, kPort, {std::nullopt}, {R"({"base":"http://127.0.0.1:9527/v1"})"}));
  EXPECT_EQ(prepare(file, kPort), RestorePlan::remove());
  EXPECT_EQ(restore(file, kPort), true);
  EXPECT_TRUE(dir.names().empty());
}

TEST(RestorePlan, UnchangedFileGetsItsOriginalBackExactly) {
  TempDir dir;
  const auto file = dir / "config.toml";
  const std::string original =
      "# my settings\nmodel = \"o3\"   # fast\n\n[tui]\nnotifications = true\n";
  write_file(file, original);
  ASSERT_TRUE(apply({file}, kPort, {original},
                    {"model = \"vantrel/a\"\n[model_providers.vantrel]\nbase_url = "
                     "\"http://127.0.0.1:9527/v1\"\n"}));
  // The file still equals the applied text, so the plan carries the original string itself. Going
  // through a parsed value would lose the comments and the three spaces before "# fast".
  EXPECT_EQ(prepare(file, kPort), RestorePlan::write(original));
  EXPECT_EQ(restore(file, kPort), true);
  EXPECT_EQ(read_file(file), original);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"config.toml"}));
}

TEST(RestorePlan, FileAlreadyBackToItsOriginalKeepsItsBytes) {
  // A restore stopped after writing the file but before deleting the
  // journal: the next restore must not rewrite it in the codec's layout.
  TempDir dir;
  const auto file = dir / "config.toml";
  const std::string original = "# mine\nmodel = \"o3\"   # fast\n";
  write_file(file, original);
  ASSERT_TRUE(apply({file}, kPort, {original},
                    {"model = \"vantrel/a\"\nbase_url = \"http://127.0.0.1:9527/v1\"\n"}));
  write_file(file, original);
  // The current text now differs from the applied one, yet this must not count as a user edit to
  // merge. The plan has to hold the same bytes, "# mine" included.
  EXPECT_EQ(prepare(file, kPort), RestorePlan::write(original));
  EXPECT_EQ(restore(file, kPort), true);
  EXPECT_EQ(read_file(file), original);
}

TEST(RestorePlan, AConflictingEditIsWrittenInTheCodecLayout) {
  TempDir dir;
  const auto file = dir / "config.toml";
  const std::string original = "# my settings\nmodel = \"o3\"\n";
  write_file(file, original);
  ASSERT_TRUE(apply({file}, kPort, {original},
                    {"model = \"vantrel/a\"\n[model_providers.vantrel]\nbase_url = "
                     "\"http://127.0.0.1:9527/v1\"\n"}));
  // Two edits at once: the model goes from one gateway value to another, and approval is the
  // user's own key. The revert should put "o3" back, drop the provider table and keep approval.
  const std::string edited =
      "# edited\nmodel = \"vantrel/b\"\napproval = \"never\"\n[model_providers.vantrel]\nbase_url "
      "= "
      "\"http://127.0.0.1:9527/v1\"\n";
  write_file(file, edited);
  // The expected text is built by the same codec from the wanted value, so the test pins the
  // merged value and the use of the codec without spelling out its layout.
  auto expected = serialize(file, *parse(file, "model = \"o3\"\napproval = \"never\"\n"), edited);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(prepare(file, kPort), RestorePlan::write(*expected));
  ASSERT_EQ(restore(file, kPort), true);
  EXPECT_EQ(read_file(file), *expected);
  // On this path neither the original's comment nor the one in the edit survives; only an exact
  // write of the original keeps comments.
  EXPECT_EQ(read_file(file).find('#'), std::string::npos);
}

TEST(RestorePlan, EarlierTextOfOursGivesTheOriginalBackExactly) {
  // A reconnect killed after its journal and before its file: the file
  // still holds the text of the connect before.
  TempDir dir;
  const auto file = dir / "config.toml";
  const std::string original = "# mine\nmodel = \"o3\"   # usual\n";
  const std::string first = "model = \"vantrel/a\"\n[p]\nbase_url = \"http://127.0.0.1:9527/v1\"\n";
  ASSERT_TRUE(apply({file}, kPort, {original}, {first}));
  // This call passes no original and leaves the file alone. The plan below still returns the
  // original given to the first apply, so a later journal has to carry that one forward, and has
  // to recognise the earlier applied text as well as the new one.
  ASSERT_TRUE(record_with_models(
      file, kPort, std::nullopt,
      "model = \"vantrel/b\"\n[p]\nbase_url = \"http://127.0.0.1:9527/v1\"\n", {}));
  EXPECT_EQ(prepare(file, kPort), RestorePlan::write(original));

  // An edit of the user's beside ours still gets the revert.
  write_file(file, first + "extra = 1\n");
  const auto plan = prepare(file, kPort);
  ASSERT_TRUE(plan);
  // The file is the earlier applied text plus one line, so it matches no known text exactly. A
  // plan that wrote the plain original here would lose the user's key.
  EXPECT_NE(plan->text.find("extra = 1"), std::string::npos);
}

TEST(RestorePlan, WithoutOriginalOnlyTheUsersEditsRemain) {
  TempDir dir;
  const auto added = dir / "added.json", reindented = dir / "reindented.json";
  ASSERT_TRUE(apply({added, reindented}, kPort, {std::nullopt, std::nullopt},
                    {R"({"a":1})", R"({"b":[1,2]})"}));
  write_file(added, R"({"a":1,"user":"kept"})");
  // Same value as applied, different bytes. This does not count as the untouched file, so the
  // restore writes an empty object rather than removing the file.
  write_file(reindented, "{\n    \"b\": [ 1, 2 ]\n}\n");
  ASSERT_EQ(restore(added, kPort), true);
  // Key "a" was added by the apply and goes; "user" was in neither the original nor the applied
  // text and stays.
  EXPECT_EQ(read_file(added), "{\n  \"user\": \"kept\"\n}");
  ASSERT_EQ(restore(reindented, kPort), true);
  EXPECT_EQ(read_file(reindented), "{}");
}

TEST(RestorePlan, ADeletedFileOnlyLosesItsJournal) {
  TempDir dir;
  const auto file = dir / "config.json";
  write_file(file, "{}");
  ASSERT_TRUE(apply({file}, kPort, {"{}"}, {R"({"a":1})"}));
  fs::remove(file);
  // An original "{}" is on record, but the user's deletion wins over it: the file is not
  // recreated, and the restore only has the journal to clear away.
  EXPECT_EQ(prepare(file, kPort), RestorePlan::remove());
  EXPECT_EQ(restore(file, kPort), true);
  EXPECT_TRUE(dir.names().empty());
}

TEST(RestorePlan, AnotherPortsFileIsSkipped) {
  TempDir dir;
  const auto file = dir / "config.json";
  ASSERT_TRUE(apply({file}, 9526, {std::nullopt}, {R"({"a":1})"}));
  const std::string journal = read_file(journal_path(file));
  EXPECT_EQ(prepare(file, kPort), RestorePlan::skip());
  // False is a successful outcome that means nothing was restored, distinct from an error. The
  // file and the journal must both keep their bytes, because they belong to the gateway on port
  // 9526.
  EXPECT_EQ(restore(file, kPort), false);
  EXPECT_EQ(read_file(file), R"({"a":1})");
  EXPECT_EQ(read_file(journal_path(file)), journal);
  // A file without a journal is skipped in the same way, even though it does not exist.
  EXPECT_EQ(prepare(dir / "unowned.json", kPort), RestorePlan::skip());
}

TEST(RestorePlan, RefusalsWhileTheResultWouldPointAtTheGateway) {
  TempDir dir;
  const auto file = dir / "config.json";
  // The original uses localhost where the applied text uses 127.0.0.1. Both name the same
  // endpoint, so giving this original back would leave the file pointing at the gateway.
  const std::string original = R"({"base":"http://localhost:9527/v1"})";
  write_file(file, original);
  ASSERT_TRUE(apply({file}, kPort, {original},
                    {R"({"base":"http://127.0.0.1:9527/v1","model":"vantrel/a"})"}));
  const std::string journal = read_file(journal_path(file));
  auto refused = restore(file, kPort);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Original backup still points to this gateway; restore the original endpoint manually "
            "before stopping");
  EXPECT_EQ(refused.error().lines().size(), 1u);
  // A refusal must keep the journal, since it holds the record of the original that a later
  // restore needs.
  EXPECT_EQ(read_file(journal_path(file)), journal);

  // After a conflicting edit that keeps a gateway URL of the user's own.
  const auto other = dir / "other.json";
  ASSERT_TRUE(apply({other}, kPort, {std::nullopt}, {R"({"model":"vantrel/a"})"}));
  // The model is still the applied one and would be removed, but "mine" is the user's and would
  // stay. Its IPv6 loopback address with port 9527 is what makes the merged result refusable.
  const std::string edited = R"({"model":"vantrel/a","mine":"http://[::1]:9527"})";
  write_file(other, edited);
  auto conflict = prepare(other, kPort);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(), other.string() +
                                            " still points to this gateway after a conflicting "
                                            "edit; restore its endpoint before stopping");
  ASSERT_FALSE(restore(other, kPort).has_value());
  EXPECT_EQ(read_file(other), edited);
  EXPECT_TRUE(fs::exists(journal_path(other)));
}

TEST(RestorePlan, UnreadableOriginalIsAnError) {
  TempDir dir;
  const auto file = dir / "config.json";
  // The journal is valid JSON; only the text inside "original" does not parse. The file equals the
  // applied "{}", so even the case that could copy the original back unparsed must report an error
  // and leave the file alone.
  write_file(journal_path(file), R"({"port":9527,"original":"{broken","applied":"{}"})");
  write_file(file, "{}");
  EXPECT_FALSE(prepare(file, kPort).has_value());
  EXPECT_FALSE(restore(file, kPort).has_value());
  EXPECT_EQ(read_file(file), "{}");
}

// A process applying two files in a loop is killed at a random moment; a
// restore then gives each file its original content: byte for byte, unless
// the kill fell between a journal and its file, and then the same value.
TEST(Crash, KilledWhileApplyingRestoresTheOriginals) {
  std::random_device seed_source;
  const unsigned seed = seed_source();
  // The trace prints the seed when a check fails, so the same delays can be used again. The
  // scheduling of the two processes still varies.
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // The comments and the trailing comma go beyond plain JSON, so a restore that rewrote the value
  // instead of the bytes would show up in the comparison.
  const std::string original_json =
      "// mine\n{\n  \"theme\": \"dark\",\n  \"model\": \"gpt-5\", // theirs\n}\n";
  const std::string original_toml = "# codex\nmodel = \"o3\"\n\n[tui]\nnotifications = true\n";

  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const auto json_file = dir / "settings.json", toml_file = dir / "config.toml";
    write_file(json_file, original_json);
    write_file(toml_file, original_toml);

    // The child sends one byte through this pipe once it runs, so the random delay starts from a
    // live writer and not from the fork.
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(started[0]);
      if (write(started[1], "s", 1) != 1) _exit(2);
      // The child never leaves this loop except through _exit or the kill, so it cannot return
      // into the test runner and run the remaining tests a second time. The counter gives each
      // pass a new text: m0, m1, m2.
      for (int i = 0;; ++i) {
        const std::string model = "vantrel/m" + std::to_string(i);
        const std::string json =
            R"({"theme":"dark","model":")" + model + R"(","base":"http://127.0.0.1:9527/v1"})";
        const std::string toml =
            "model = \"" + model +
            "\"\nmodel_provider = \"vantrel\"\n\n[model_providers.vantrel]\n"
            "base_url = \"http://127.0.0.1:9527/v1\"\n\n[tui]\nnotifications = true\n";
        if (!apply({json_file, toml_file}, kPort, {original_json, original_toml}, {json, toml}))
          _exit(1);
      }
    }
    // The parent must drop its own write end. Otherwise a child that died before writing would
    // leave the read below waiting forever instead of returning 0.
    close(started[1]);
    char byte = 0;
    ASSERT_EQ(read(started[0], &byte, 1), 1);
    close(started[0]);
    // The moment of the kill is what varies; nothing waits on it.
    usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
    // SIGKILL cannot be caught, so the child gets no chance to finish a write or clean up.
    kill(child, SIGKILL);
    int status = 0;
    // Waiting here makes sure the writer is gone before its files are read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    for (const auto& [file, original] :
         {std::pair{json_file, original_json}, std::pair{toml_file, original_toml}}) {
      SCOPED_TRACE(file.filename().string());
      const std::string before = read_file(file);
      const auto journal = read_journal(file);
      ASSERT_TRUE(journal.has_value()) << journal.error().message();
      // Must be worked out before the restore, which deletes the journal. If the kill fell between
      // the two writes, the journal may hold the text for m5 while the file still holds m4; that
      // round is then checked by value only.
      const bool consistent = !*journal || (*journal)->applied == before;
      auto restored = restore(file, kPort);
      ASSERT_TRUE(restored.has_value()) << restored.error().message();
      EXPECT_FALSE(fs::exists(journal_path(file)));
      const std::string after = read_file(file);
      if (consistent) {
        EXPECT_EQ(after, original);
      } else {
        EXPECT_EQ(*parse(file, after), *parse(file, original)) << after;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::ownership
