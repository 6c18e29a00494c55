// bench_memory: what the real `vantrel` holds in memory for large requests
// and under upstream faults, read from /proc/{pid}/status.
//
// 1. Large bodies: one request of about 31 MiB of each shape, then four
//    such requests at once, all to the chat-completions upstream (so all
//    but the chat ones are converted): for each agent protocol (chat
//    completions, responses, messages, Gemini) the smallest items it has
//    (the worst case for a parsed JSON document: over a million of them),
//    a messages conversation of tool calls and their results, and one
//    message whose text is a single string of escapes. Each shape runs in
//    a fresh gateway process, one for the single request and one for the
//    four; a line gives each one's peak resident set (VmHWM, from the
//    process's start) in MiB and as a multiple of the body, and the
//    resident set a moment after.
// 2. Upstream faults: requests whose upstream resets the connection, cuts
//    its event stream, answers 500 or refuses the connection, in turn; the
//    resident set after every thousand.
//
// Usage: bench_memory [--vantrel PATH] [--upstream PATH] [--faults N]
//                     [--mib M] [--cases large,faults]
//                     [--shapes chat,responses,messages,gemini,tools,string]
// Not run by CI; bench/run runs the large bodies.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_home.hpp"
#include "child_process.hpp"
#include "config/store.hpp"
#include "proxy/http_client.hpp"

namespace {

using namespace vantrel::bench;
using namespace std::chrono_literals;
using vantrel::testing::HttpConnection;

struct Options {
  std::string vantrel = VANTREL_BINARY;
  std::string upstream = BENCH_UPSTREAM_BINARY;
  int faults = 13000;
  std::size_t mib = 31;
  std::set<std::string> cases;
  std::set<std::string> shapes;  // empty: all

  bool wants(const std::string& name) const { return cases.empty() || cases.contains(name); }
};

double mib(std::optional<std::uint64_t> bytes) {
  return bytes ? double(*bytes) / (1024 * 1024) : -1;
}

// A large request body of one shape.
struct Shape {
  std::string name;
  std::string path;
  std::string description;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"chat", "/v1/chat/completions", "chat, minimal messages"},
      {"responses", "/v1/responses", "responses, minimal input items"},
      {"messages", "/v1/messages", "messages, minimal messages"},
      {"gemini", "/v1beta/models/vantrel/model/bench-chat:generateContent",
       "Gemini, minimal contents"},
      {"tools", "/v1/messages", "messages, tool calls and results"},
      {"string", "/v1/messages", "messages, one string of escapes"},
  };
  return all;
}

// Items made by `item(k)` for k = 0, 1, ..., separated by commas, until
// their text is at least `size` bytes.
template <typename Item>
std::string items(std::size_t size, Item item) {
  std::string out;
  out.reserve(size + 256);
  for (std::size_t k = 0; out.size() < size; ++k) {
    if (k) out += ',';
    out += item(k);
  }
  return out;
}

// A body of about `size` bytes of shape `shape`.
std::string large_body(const std::string& shape, const std::string& model, std::size_t size) {
  const auto role = [](std::size_t k) { return k % 2 ? "assistant" : "user"; };
  const auto minimal = [&](std::size_t k) {
    return fmt::format(R"({{"role":"{}","content":"x"}})", role(k));
  };
  if (shape == "chat")
    return fmt::format(R"({{"model":"{}","messages":[{}]}})", model, items(size, minimal));
  if (shape == "responses")
    return fmt::format(R"({{"model":"{}","input":[{}]}})", model, items(size, minimal));
  if (shape == "messages") {
    return fmt::format(R"({{"model":"{}","max_tokens":16,"messages":[{}]}})", model,
                       items(size, minimal));
  }
  if (shape == "gemini") {
    return fmt::format(R"({{"contents":[{}]}})", items(size, [](std::size_t k) {
                         return fmt::format(R"({{"role":"{}","parts":[{{"text":"x"}}]}})",
                                            k % 2 ? "model" : "user");
                       }));
  }
  if (shape == "tools") {
    return fmt::format(
        R"({{"model":"{}","max_tokens":16,"messages":[{}]}})", model,
        items(size, [](std::size_t k) {
          if (k % 2 == 0) {
            return fmt::format(
                R"({{"role":"assistant","content":[{{"type":"tool_use","id":"t{}","name":"read","input":{{"path":"f{}"}}}}]}})",
                k, k);
          }
          return fmt::format(
              R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t{}","content":"ok"}}]}})",
              k - 1);
        }));
  }
  std::string text;
  text.reserve(size);
  while (text.size() + 6 <= size) text += "\\u00e9";
  return fmt::format(
      R"({{"model":"{}","max_tokens":16,"messages":[{{"role":"user","content":"{}"}}]}})", model,
      text);
}

std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n{}",
      path, port, body.size(), body);
}

int exchange_status(std::uint16_t port, const std::string& request) {
  HttpConnection connection(port, 300);
  if (!connection.connected() || !connection.send(request)) return 0;
  auto answer = connection.read_answer();
  return answer ? answer->status : 0;
}

// A faulty upstream on loopback: each connection in turn is reset after the
// request, gets an event stream cut after its first event, or a 500.
class FaultyUpstream {
 public:
  FaultyUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 512);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int k = 0; k < 4; ++k) threads_.emplace_back([this] { serve(); });
  }
  ~FaultyUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      timeval tv{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buffer[65536];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || request.size() < need) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, std::size_t(n));
        if (need == std::string::npos) {
          auto end = request.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          auto at = request.find("Content-Length: ");
          if (at == std::string::npos) at = request.find("content-length: ");
          need = end + 4 + (at == std::string::npos ? 0 : std::stoul(request.substr(at + 16)));
        }
      }
      const unsigned kind = next_++ % 3;
      if (kind == 0) {
        linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else if (kind == 1) {
        const std::string cut =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
            "chunked\r\n\r\n"
            "2c\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n\r\n";
        ::send(client, cut.data(), cut.size(), MSG_NOSIGNAL);
      } else {
        const std::string body = R"({"error":{"message":"upstream broke"}})";
        const std::string answer = fmt::format(
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: "
            "application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            body.size(), body);
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> next_{0};
  std::vector<std::thread> threads_;
};

// Adds `count` models on the faulty upstream and `count` on a port that
// refuses, with circuits as lenient as the settings allow.
vantrel::Result<std::vector<std::string>> add_fault_models(const std::filesystem::path& home,
                                                           std::uint16_t faulty, int count) {
  auto store = VANTREL_TRY(vantrel::config::ConfigStore::open(home / ".vantrel" / "vantrel.db"));
  std::vector<std::string> ids;
  VANTREL_TRY_VOID(store->update([&](vantrel::config::AppConfig& c) {
    c.gateway.failure_threshold = 20;
    c.gateway.cooldown_seconds = 1;
    for (int k = 0; k < 2 * count; ++k) {
      vantrel::config::Provider provider;
      provider.id = fmt::format("fault-provider-{}", k);
      provider.name = provider.id;
      provider.kind = vantrel::config::ProviderKind::OpenAiCompatible;
      provider.base_url =
          k < count ? fmt::format("http://127.0.0.1:{}/v1", faulty) : "http://127.0.0.1:1/v1";
      provider.api_type = "chat_completions";
      provider.enabled = true;
      c.providers.push_back(provider);
      vantrel::config::Model model;
      model.id = fmt::format("fault-{}", k);
      model.provider_id = provider.id;
      model.model_id = "fault-model";
      model.name = model.id;
      model.enabled = true;
      c.models.push_back(model);
      ids.push_back(model.id);
    }
  }));
  for (int k = 0; k < 2 * count; ++k) {
    VANTREL_TRY_VOID(
        store->write_secret(vantrel::config::provider_account(fmt::format("fault-provider-{}", k)),
                            "sk-bench-not-a-real-key"));
  }
  return ids;
}

// The gateway, started on `home`: a fresh process for each measurement,
// so that its peak is that of the measured requests alone.
struct Gateway {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t port = 0;
};

std::optional<Gateway> start_gateway(const Options& options, const std::filesystem::path& home) {
  Gateway gateway;
  gateway.process = std::make_unique<ChildProcess>(
      options.vantrel, std::vector<std::string>{"--port", "0"}, (home / "vantrel.err").string(),
      ChildProcess::Environment{{"HOME", home.string()}, {"NO_PROXY", "*"}});
  auto port = gateway.process->listening_port(20s);
  if (!port) return std::nullopt;
  gateway.port = *port;
  return gateway;
}

// One line per shape: the peak resident set of a fresh gateway answering
// one request of that shape, then of another answering four at once.
// Targets: one request at most 10 times its body, four under 1.2 GB.
bool large_bodies(const Options& options, const std::filesystem::path& home) {
  constexpr double kMostPerBody = 10.0;
  constexpr double kMostForFour = 1.2e9;
  fmt::print(
      "\nLarge bodies of {} MiB, all to the chat-completions upstream; peak resident set "
      "(VmHWM) of a fresh gateway, MiB and times the body:\n",
      options.mib);
  fmt::print("  {:<34} {:>6} {:>8} {:>6} {:>9} {:>8} {:>9}   {}\n", "shape", "status", "peak x1",
             "ratio", "after x1", "peak x4", "after x4", "target: x1 <= 10x, x4 < 1.2 GB");
  const std::string model = "vantrel/model/bench-chat";
  bool all_met = true;
  for (const Shape& shape : shapes()) {
    if (!options.shapes.empty() && !options.shapes.contains(shape.name)) continue;
    const std::string body = large_body(shape.name, model, options.mib * 1024 * 1024);
    std::uint64_t peak[2] = {0, 0};
    double after[2] = {0, 0};
    int status = 0;
    for (int run = 0; run < 2; ++run) {
      auto gateway = start_gateway(options, home);
      if (!gateway) return false;
      const std::string request = post(gateway->port, shape.path, body);
      if (run == 0) {
        status = exchange_status(gateway->port, request);
      } else {
        std::vector<std::thread> four;
        for (int k = 0; k < 4; ++k)
          four.emplace_back([&] { exchange_status(gateway->port, request); });
        for (auto& t : four) t.join();
      }
      peak[run] = gateway->process->peak_resident_bytes().value_or(0);
      std::this_thread::sleep_for(1500ms);
      after[run] = mib(gateway->process->resident_bytes());
      gateway->process->stop(5s);
      if (std::getenv("BENCH_MEMORY_STDERR")) fmt::print("{}", gateway->process->standard_error());
    }
    const double ratio = double(peak[0]) / double(body.size());
    const bool met = status == 200 && ratio <= kMostPerBody && double(peak[1]) < kMostForFour;
    all_met = all_met && met;
    fmt::print("  {:<34} {:>6} {:>8.1f} {:>5.1f}x {:>9.1f} {:>8.1f} {:>9.1f}   {}\n",
               shape.description, status, mib(peak[0]), ratio, after[0], mib(peak[1]), after[1],
               met ? "ok" : "MISSED");
    std::fflush(stdout);
  }
  return all_met;
}

// Requests whose upstream fails in every way, with the resident set after
// every thousand.
void upstream_faults(const Options& options, const std::filesystem::path& home) {
  FaultyUpstream faulty;
  // Enough models that their circuits, each opening after 20 failures in a
  // row for a second, leave most requests to reach their upstream.
  auto fault_models = add_fault_models(home, faulty.port(), 100);
  if (!fault_models) {
    fmt::print(stderr, "bench_memory: {}\n", fault_models.error().chain());
    return;
  }
  auto gateway = start_gateway(options, home);
  if (!gateway) return;
  ChildProcess& vantrel = *gateway->process;
  const std::uint16_t port = gateway->port;
  std::this_thread::sleep_for(1s);
  fmt::print("\nvantrel {} (pid {}); resident at start {:.1f} MiB\n", options.vantrel,
             vantrel.pid(), mib(vantrel.resident_bytes()));
  fmt::print(
      "Upstream faults (reset, cut stream, 500, refused in turn), 8 agents at once; resident "
      "MiB:\n");
  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  const int per_step = 1000;
  for (int done = 0; done < options.faults; done += per_step) {
    std::vector<std::thread> agents;
    for (int a = 0; a < 8; ++a) {
      agents.emplace_back([&] {
        for (;;) {
          const int k = next++;
          if (k >= done + per_step) break;
          const std::string& id = (*fault_models)[std::size_t(k) % fault_models->size()];
          const bool stream = k % 2 == 0;
          // Every other request is converted (a messages agent).
          const bool converted = k % 4 < 2;
          const std::string body = fmt::format(
              R"({{"model":"vantrel/model/{}","stream":{},{}"messages":[{{"role":"user","content":"hi"}}]}})",
              id, stream ? "true" : "false", converted ? R"("max_tokens":16,)" : "");
          const char* path = converted ? "/v1/messages" : "/v1/chat/completions";
          if (exchange_status(port, post(port, path, body)) > 0) ++answered;
        }
      });
    }
    for (auto& t : agents) t.join();
    next = done + per_step;
    fmt::print("  after {:>6}: {:.1f}\n", done + per_step, mib(vantrel.resident_bytes()));
    std::fflush(stdout);
  }
  fmt::print("  answered {} of {}\n", answered.load(), options.faults);
  vantrel.stop(5s);
  if (std::getenv("BENCH_MEMORY_STDERR")) fmt::print("{}", vantrel.standard_error());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    const char* value = k + 1 < argc ? argv[k + 1] : nullptr;
    if (!value) {
      fmt::print(stderr,
                 "usage: bench_memory [--vantrel PATH] [--upstream PATH] [--faults N] [--mib M] "
                 "[--cases large,faults] [--shapes chat,...]\n");
      return 2;
    }
    ++k;
    if (arg == "--vantrel")
      options.vantrel = value;
    else if (arg == "--upstream")
      options.upstream = value;
    else if (arg == "--faults")
      options.faults = std::clamp(std::atoi(value), 1000, 1000000);
    else if (arg == "--mib")
      options.mib = static_cast<std::size_t>(std::clamp(std::atoi(value), 1, 31));
    else if (arg == "--shapes") {
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) options.shapes.insert(name);
    } else if (arg == "--cases") {
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) options.cases.insert(name);
    }
  }

  std::string pattern =
      (std::filesystem::temp_directory_path() / "vantrel-bench-memory-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path home = pattern;
  struct Cleanup {
    std::filesystem::path home;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    }
  } cleanup{home};

  ChildProcess upstream(options.upstream, {"--threads", "2"}, (home / "upstream.err").string());
  auto upstream_port = upstream.listening_port(10s);
  if (!upstream_port) return 1;
  if (auto configured = configure_home(home, *upstream_port); !configured) {
    fmt::print(stderr, "bench_memory: {}\n", configured.error().chain());
    return 1;
  }
  if (options.wants("large")) large_bodies(options, home);
  if (options.wants("faults")) upstream_faults(options, home);
  return 0;
}
