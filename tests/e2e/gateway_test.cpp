// The `vantrel` executable serves the gateway: started with a temporary
// HOME on a free port, it opens its database, answers agents, and stops
// cleanly on a signal.

#include <gtest/gtest.h>

#include <filesystem>

#include "config/store.hpp"
#include "e2e/vantrel_process.hpp"
#include "proxy/http_client.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

TEST(GatewayBinary, ServesHealthFromItsDataDirectoryAndStopsOnSignal) {
  // Both signals must give the same clean exit. A new home for each pass keeps the second one from
  // finding the first one's database and stored port.
  for (int sig : {SIGTERM, SIGINT}) {
    TempHome home;
    VantrelProcess vantrel(home.path(), {"--port", "0"});
    auto port = vantrel.listening_port();
    ASSERT_TRUE(port) << vantrel.standard_error();

    auto health = http_exchange(*port, http_request("GET", "/health", *port));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // Compared as text, so key order and version count too: a new version number has to be changed
    // here as well.
    EXPECT_EQ(health->body,
              R"({"models":0,"service":"vantrel-local-router","status":"ok","version":"0.1.7"})");
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".vantrel" / "vantrel.db"));

    vantrel.signal(sig);
    EXPECT_EQ(vantrel.wait_exit(3s), 0);
    EXPECT_EQ(vantrel.standard_error(), "");
    // A refused connection after the exit shows that nothing listens on the port any more.
    HttpConnection after(*port, 1);
    EXPECT_FALSE(after.connected());

    // The port chosen for "--port 0" was stored in the configuration.
    auto store = config::ConfigStore::open(home.path() / ".vantrel" / "vantrel.db");
    ASSERT_TRUE(store);
    // Read once the process has ended, so the port can only come from the file.
    EXPECT_EQ((*store)->read().port, *port);
  }
}

TEST(GatewayBinary, RefusedBodyLeavesARowInTheDatabase) {
  TempHome home;
  VantrelProcess vantrel(home.path(), {"--port", "0"});
  auto port = vantrel.listening_port();
  ASSERT_TRUE(port) << vantrel.standard_error();
  auto refused = http_exchange(
      *port, http_request("POST", "/v1/messages", *port, "Content-Type: text/plain\r\n", "hi"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  vantrel.signal(SIGTERM);
  // The store is opened only after the exit, and the row is looked up once without polling: the
  // stop has to finish a pending write first.
  ASSERT_EQ(vantrel.wait_exit(3s), 0);

  auto store = config::ConfigStore::open(home.path() / ".vantrel" / "vantrel.db");
  ASSERT_TRUE(store);
  auto rows = (*store)->request_logs("");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].endpoint, "messages");
  EXPECT_EQ((*rows)[0].error, "Invalid JSON request body or content type");
  EXPECT_EQ((*rows)[0].status_code, 415);
}

TEST(GatewayBinary, SecondGatewayOnATakenPortFailsCleanly) {
  // Separate homes leave the port as the only thing the two processes share.
  TempHome first_home, second_home;
  VantrelProcess first(first_home.path(), {"--port", "0"});
  auto port = first.listening_port();
  ASSERT_TRUE(port) << first.standard_error();

  VantrelProcess second(second_home.path(), {"--port", std::to_string(*port)});
  // No signal is sent to the second process; it must give up by itself.
  EXPECT_EQ(second.wait_exit(5s), 1);
  EXPECT_EQ(second.standard_error(),
            "Vantrel proxy did not start automatically: Address already in use\n");

  // The first one is untouched.
  auto health = http_exchange(*port, http_request("GET", "/health", *port));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(3s), 0);
}

TEST(GatewayBinary, StopWaitsAtMostTheGraceTimeForARequestInProgress) {
  TempHome home;
  VantrelProcess vantrel(home.path(), {"--port", "0"});
  auto port = vantrel.listening_port();
  ASSERT_TRUE(port) << vantrel.standard_error();
  HttpConnection hanging(*port);
  // The 100 Continue tells that the gateway is reading the body, i.e. the
  // request is in progress when the stop begins.
  ASSERT_TRUE(hanging.send(http_request("POST", "/v1/chat/completions", *port,
                                        "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                        "Content-Length: 50\r\n",
                                        "", false)));
  auto go_on = hanging.read_answer(false, true);
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  // One byte of the 50 announced keeps the body incomplete, so the request cannot finish by itself
  // during the stop.
  ASSERT_TRUE(hanging.send("{"));

  // Taken before the signal, so the measured time covers the whole stop.
  auto begin = std::chrono::steady_clock::now();
  vantrel.signal(SIGTERM);
  EXPECT_EQ(vantrel.wait_exit(8s), 0);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that the stop waited for the open request, the upper one that it gave up
  // after about five seconds. The 8s limit above is wider, so an exit after 7s would fail here and
  // not there.
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 6500ms);
}

}  // namespace
}  // namespace vantrel::testing
