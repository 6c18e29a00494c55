#include "resilience/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "common/http_token.hpp"
#include "resilience/native.hpp"

namespace vantrel::resilience::detail {
namespace {

// Names whose values are keys whatever the caller marked.
constexpr std::array<std::string_view, 4> kSecretHeaders = {"authorization", "proxy-authorization",
                                                            "x-api-key", "x-goog-api-key"};

using vantrel::http::iequals;
using vantrel::http::is_token;
using vantrel::http::trim;

bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

ClientError cancelled() {
  return {FailureKind::cancelled, "request cancelled"};
}

ClientError invalid(std::string message) {
  return {FailureKind::invalid_request, std::move(message)};
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Easy handles of ended transfers, reset and kept for the next ones. A fresh
// handle per transfer allocates and frees libcurl's per-transfer state and
// buffers (tens of kilobytes) each time; a reset handle keeps them, and its
// TLS session cache. The connections themselves stay in each pool's multi
// handle either way. Shared by every pool: a transfer is prepared on the
// caller's thread and ends on its pool's.
class HandleCache {
 public:
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        CURL* easy = free_.back();
        free_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // `easy` must be in no multi handle.
  void give(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kKept) {
        free_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

 private:
  // More than the transfers a busy gateway runs at once; beyond it handles
  // are freed.
  static constexpr std::size_t kKept = 64;
  std::mutex mutex_;
  std::vector<CURL*> free_;
};

HandleCache& handles() {
  // Never destroyed: transfers may still end during the process's exit.
  static auto* cache = new HandleCache();
  return *cache;
}

// Idle connections each pool keeps. libcurl's default follows the number of
// transfers on the handle at the moment one ends, so a dip in load closed
// connections the next burst had to open again.
constexpr long kMaxIdleConnections = 128;

}  // namespace

// ---- Transfer ---------------------------------------------------------------

Transfer::Transfer() = default;

Transfer::~Transfer() {
  // Only a transfer that never reached the engine still has its handle.
  if (easy_) handles().give(easy_);
  curl_slist_free_all(header_list_);
}

std::uint64_t Transfer::next_wait_id() {
  std::lock_guard lock(mutex_);
  return ++wait_ids_;
}

void Transfer::Pending::deliver(const std::optional<ClientError>& failure,
                                std::optional<Head> head_value) {
  if (head) {
    if (head_value) {
      head(std::move(*head_value));
    } else {
      head(std::unexpected(failure.value_or(ClientError{
          FailureKind::transport, "the connection closed before the response arrived"})));
    }
  }
  if (chunk) {
    if (failure) {
      chunk(std::unexpected(*failure));
    } else {
      chunk(std::optional<std::string>());
    }
  }
}

Transfer::Pending Transfer::end_locked(std::optional<ClientError> failure) {
  if (!finished_) {
    finished_ = true;
    failure_ = std::move(failure);
  }
  deadline_.reset();
  idle_deadline_.reset();
  pending_wait_ = 0;
  return Pending{std::move(head_waiter_), std::move(chunk_waiter_)};
}

void Transfer::start(HeadWaiter waiter, std::uint64_t wait_id, std::shared_ptr<Mailbox> via) {
  {
    std::lock_guard lock(mutex_);
    head_waiter_ = std::move(waiter);
    pending_wait_ = wait_id;
    if (via) mailbox_ = std::move(via);
  }
  mailbox_->post(Mailbox::Op::add, shared_from_this());
}

std::optional<Chunk> Transfer::take_ready() {
  std::unique_lock lock(mutex_);
  return take_ready_locked(lock);
}

std::optional<Chunk> Transfer::take_ready_locked(std::unique_lock<std::mutex>& lock) {
  if (!chunks_.empty()) {
    // Everything buffered goes out as one chunk: a stream whose events
    // arrive faster than the reader takes them (one libcurl write per event)
    // is then relayed in a few writes instead of one per event. The body's
    // first piece goes out alone: what the reader does with a chunk before
    // passing it on must not delay the first byte.
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    if (chunk_delivered_) {
      for (; !chunks_.empty(); chunks_.pop_front()) chunk += chunks_.front();
    }
    chunk_delivered_ = true;
    buffered_ -= chunk.size();
    bool resume = paused_ && buffered_ < buffer_limit_;
    if (resume) paused_ = false;
    lock.unlock();
    if (resume) mailbox_->post(Mailbox::Op::resume, shared_from_this());
    return Chunk(std::optional<std::string>(std::move(chunk)));
  }
  if (finished_) {
    auto failure = failure_;
    lock.unlock();
    if (failure) return Chunk(std::unexpected(std::move(*failure)));
    return Chunk(std::optional<std::string>());
  }
  return std::nullopt;
}

void Transfer::await_chunk(ChunkWaiter waiter, std::uint64_t wait_id,
                           std::optional<SteadyClock::duration> idle) {
  std::unique_lock lock(mutex_);
  if (auto ready = take_ready_locked(lock)) {
    waiter(std::move(*ready));
    return;
  }
  chunk_waiter_ = std::move(waiter);
  pending_wait_ = wait_id;
  if (idle) {
    auto now = SteadyClock::now();
    // A time-out too long to represent means no time-out.
    if (*idle < SteadyClock::time_point::max() - now) idle_deadline_ = now + *idle;
  }
  // With nothing buffered a paused transfer must go on, whatever the limit.
  bool resume = paused_;
  paused_ = false;
  bool timed = idle_deadline_.has_value();
  lock.unlock();
  if (resume) {
    mailbox_->post(Mailbox::Op::resume, shared_from_this());
  } else if (timed) {
    mailbox_->wake();
  }
}

bool Transfer::ready() {
  std::lock_guard lock(mutex_);
  return !chunks_.empty() || finished_;
}

void Transfer::cancel_wait(std::uint64_t wait_id) {
  {
    std::lock_guard lock(mutex_);
    if (wait_id == 0 || pending_wait_ != wait_id) return;
  }
  end(cancelled());
  mailbox_->post(Mailbox::Op::remove, shared_from_this());
}

void Transfer::abandon() {
  end(cancelled());
  mailbox_->post(Mailbox::Op::remove, shared_from_this());
}

void Transfer::end(std::optional<ClientError> failure) {
  std::unique_lock lock(mutex_);
  auto pending = end_locked(std::move(failure));
  auto final_failure = failure_;
  lock.unlock();
  pending.deliver(final_failure, std::nullopt);
}

void Transfer::head_arrived(Head head) {
  std::unique_lock lock(mutex_);
  if (head_done_ || finished_) return;
  head_done_ = true;
  if (!deadline_covers_body_) deadline_.reset();
  if (!head_waiter_) return;
  HeadWaiter waiter = std::move(head_waiter_);
  pending_wait_ = 0;
  lock.unlock();
  waiter(std::move(head));
}

Transfer::Offer Transfer::offer(std::string_view data, bool force) {
  std::unique_lock lock(mutex_);
  if (finished_) return Offer::refused;  // cancelled or timed out: stop
  if (chunk_waiter_) {
    ChunkWaiter waiter = std::move(chunk_waiter_);
    chunk_delivered_ = true;
    pending_wait_ = 0;
    idle_deadline_.reset();
    lock.unlock();
    waiter(std::optional<std::string>(std::in_place, data));
    return Offer::taken;
  }
  if (!force && buffered_ >= buffer_limit_) {
    paused_ = true;
    return Offer::paused;
  }
  chunks_.emplace_back(data);
  buffered_ += data.size();
  return Offer::taken;
}

bool Transfer::accepting() {
  std::lock_guard lock(mutex_);
  if (finished_ || chunk_waiter_ || buffered_ < buffer_limit_) return true;
  paused_ = true;
  return false;
}

bool Transfer::expire(SteadyClock::time_point now, std::optional<SteadyClock::time_point>& next) {
  std::unique_lock lock(mutex_);
  auto deadline = deadline_;
  bool idle = false;
  if (idle_deadline_ && (!deadline || *idle_deadline_ < *deadline)) {
    deadline = idle_deadline_;
    idle = true;
  }
  if (!deadline) return false;
  if (*deadline > now) {
    if (!next || *deadline < *next) next = deadline;
    return false;
  }
  std::string message = idle         ? "no response data within the idle time-out"
                        : head_done_ ? "timed out reading the response body"
                                     : "timed out waiting for the response";
  auto pending = end_locked(ClientError{FailureKind::timed_out, std::move(message)});
  auto failure = failure_;
  lock.unlock();
  pending.deliver(failure, std::nullopt);
  return true;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t n = size * count;
  std::string_view line(data, n);
  std::unique_lock lock(t->mutex_);
  if (t->head_done_ || t->finished_) return n;  // trailers, or nobody listens any more
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer may have come before.
    auto space = line.find(' ');
    std::uint16_t status = 0;
    for (auto i = space + 1; space != std::string_view::npos && i < line.size() && i < space + 4;
         ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
    }
    t->head_.status = status;
    t->head_.headers.clear();
    return n;
  }
  if (line.starts_with(' ') || line.starts_with('\t')) {
    // Obsolete line folding: the line continues the previous value.
    if (!t->head_.headers.empty()) {
      auto& value = t->head_.headers.back().value;
      value += ' ';
      value += trim(line);
    }
    return n;
  }
  auto content = trim(line);
  if (!content.empty()) {
    auto colon = content.find(':');
    if (colon != std::string_view::npos) {
      t->head_.headers.push_back(Header{std::string(trim(content.substr(0, colon))),
                                        std::string(trim(content.substr(colon + 1)))});
    }
    return n;
  }
  // The blank line that ends a header block.
  if (t->head_.status < 200) {
    t->head_ = Head{};
    return n;
  }
  Head head = std::move(t->head_);
  lock.unlock();
  t->head_arrived(std::move(head));
  return n;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t n = size * count;
  switch (t->offer(std::string_view(data, n))) {
    case Offer::taken:
      return n;
    case Offer::paused:
      // libcurl keeps these bytes and offers them again after the resume.
      return CURL_WRITEFUNC_PAUSE;
    case Offer::refused:
      break;
  }
  return 0;  // cancelled or timed out: make libcurl stop
}

// ---- Pool -------------------------------------------------------------------

Pool::~Pool() {
  if (multi_) curl_multi_cleanup(multi_);
}

bool Pool::open() {
  global_init();
  multi_ = curl_multi_init();
  if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  return multi_ != nullptr;
}

void Pool::apply(Mailbox::Op op, const std::shared_ptr<Transfer>& t) {
  switch (op) {
    case Mailbox::Op::add: {
      bool finished = false;
      {
        std::lock_guard lock(t->mutex_);
        finished = t->finished_;
      }
      if (finished || !t->easy_ || active_.contains(t->easy_)) return;
      CURLMcode code = curl_multi_add_handle(multi_, t->easy_);
      if (code != CURLM_OK) {
        t->end(ClientError{FailureKind::transport, curl_multi_strerror(code)});
        return;
      }
      active_.emplace(t->easy_, t);
      return;
    }
    case Mailbox::Op::remove:
      remove(t);
      return;
    case Mailbox::Op::resume:
      // May call the write callback at once with the bytes it refused.
      if (t->easy_ && active_.contains(t->easy_)) curl_easy_pause(t->easy_, CURLPAUSE_CONT);
      return;
  }
}

void Pool::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
  }
}

void Pool::complete(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  auto t = it->second;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

  std::unique_lock lock(t->mutex_);
  std::optional<ClientError> failure;
  std::optional<Head> head;
  if (code != CURLE_OK) {
    std::string text = t->error_buffer_[0] ? t->error_buffer_ : curl_easy_strerror(code);
    failure = ClientError{FailureKind::transport, redact(std::move(text), t->secrets_)};
  } else if (!t->head_done_ && !t->finished_) {
    // The answer ended without the blank line that closes its head.
    t->head_done_ = true;
    t->head_.status = static_cast<std::uint16_t>(status);
    head = std::move(t->head_);
  }
  auto pending = t->end_locked(std::move(failure));
  auto final_failure = t->failure_;
  lock.unlock();
  pending.deliver(final_failure, std::move(head));
  remove(t);
}

void Pool::remove(const std::shared_ptr<Transfer>& t) {
  if (!t->easy_) return;
  if (active_.erase(t->easy_) > 0) curl_multi_remove_handle(multi_, t->easy_);
  handles().give(std::exchange(t->easy_, nullptr));
}

std::optional<SteadyClock::time_point> Pool::expire_deadlines() {
  auto now = SteadyClock::now();
  std::optional<SteadyClock::time_point> next;
  std::vector<std::shared_ptr<Transfer>> expired;
  for (auto& [easy, t] : active_) {
    if (t->expire(now, next)) expired.push_back(t);
  }
  for (auto& t : expired) remove(t);
  return next;
}

void Pool::close(const std::string& message) {
  std::vector<std::shared_ptr<Transfer>> remaining;
  for (auto& [easy, transfer] : active_) remaining.push_back(transfer);
  for (auto& t : remaining) {
    t->end(ClientError{FailureKind::cancelled, message});
    remove(t);
  }
  if (multi_) curl_multi_cleanup(std::exchange(multi_, nullptr));
}

// ---- Engine -----------------------------------------------------------------

// Commands for the engine thread, queued and signalled with curl_multi_wakeup.
class Engine::ThreadMailbox final : public Mailbox {
 public:
  void post(Op op, std::shared_ptr<Transfer> transfer) override {
    std::lock_guard lock(mutex_);
    if (!multi_) return;
    queue_.emplace_back(op, std::move(transfer));
    curl_multi_wakeup(multi_);
  }

  void wake() override {
    std::lock_guard lock(mutex_);
    if (multi_) curl_multi_wakeup(multi_);
  }

 private:
  friend class Engine;
  std::mutex mutex_;
  CURLM* multi_ = nullptr;  // null before start and after the engine stopped
  bool stop_ = false;
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> queue_;
};

Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      proxy_secrets_(proxy_secrets(options_.proxy)),
      mailbox_(std::make_shared<ThreadMailbox>()) {
  curl_slist* list = nullptr;
  for (const auto& entry : options_.resolve) list = curl_slist_append(list, entry.c_str());
  if (list) resolve_ = std::shared_ptr<curl_slist>(list, &curl_slist_free_all);
}

Result<std::shared_ptr<Engine>> Engine::start(EngineOptions options) {
  std::shared_ptr<Engine> engine(new Engine(std::move(options)));
  if (!engine->pool_.open()) return fail("could not create the HTTP connection pool");
  {
    std::lock_guard lock(engine->mailbox_->mutex_);
    engine->mailbox_->multi_ = engine->pool_.multi();
  }
  try {
    engine->thread_ = std::thread([raw = engine.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(engine->mailbox_->mutex_);
    engine->mailbox_->multi_ = nullptr;
    return failf("could not start the HTTP client: {}", e.what());
  }
  return engine;
}

Engine::~Engine() {
  {
    std::lock_guard lock(mailbox_->mutex_);
    mailbox_->stop_ = true;
    if (mailbox_->multi_) curl_multi_wakeup(mailbox_->multi_);
  }
  if (thread_.joinable()) thread_.join();
}
ClientResult<std::shared_ptr<Transfer>> Engine::prepare(Request request, bool deadline_covers_body,
                                                        bool native) {
  if (!is_token(request.method)) return std::unexpected(invalid("invalid HTTP method"));
  if (request.url.empty() || !is_field_value(request.url))
    return std::unexpected(invalid("invalid URL"));

  std::shared_ptr<Transfer> t(new Transfer());
  t->mailbox_ = mailbox_;
  t->buffer_limit_ = options_.buffer_limit;
  t->deadline_ = request.deadline;
  t->deadline_covers_body_ = deadline_covers_body;
  t->secrets_ = proxy_secrets_;

  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_field_value(h.value)) {
      return std::unexpected(
          invalid(fmt::format("invalid header {}", is_token(h.name) ? h.name : "name")));
    }
    bool secret =
        h.sensitive || std::any_of(kSecretHeaders.begin(), kSecretHeaders.end(),
                                   [&](std::string_view name) { return iequals(name, h.name); });
    if (secret && !h.value.empty()) t->secrets_.push_back(h.value);
  }
  if (native) {
    if (auto wire = wire_request(request, options_)) {
      t->wire_ = std::make_unique<WireRequest>(std::move(*wire));
      if (t->wire_->send_body) t->body_ = std::move(request.body);
      return t;
    }
  }
  t->resolve_ = resolve_;
  t->body_ = std::move(request.body);

  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    has_expect = has_expect || iequals(h.name, "expect");
    has_content_type = has_content_type || iequals(h.name, "content-type");
    // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
    auto line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list_ = curl_slist_append(t->header_list_, line.c_str());
  }
  // Neither a 100-continue pause before large bodies nor libcurl's form
  // content type: only what the caller asked for goes out.
  if (!has_expect) t->header_list_ = curl_slist_append(t->header_list_, "Expect:");
  if (!has_content_type) t->header_list_ = curl_slist_append(t->header_list_, "Content-Type:");

  CURL* easy = handles().take();
  if (!easy)
    return std::unexpected(
        ClientError{FailureKind::transport, "could not create an HTTP transfer"});
  t->easy_ = easy;
  auto route = proxy_for(options_.proxy, request.url);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list_);
  // Setting both always, even to "", keeps libcurl from reading the
  // proxy variables itself (it would ignore upper-case HTTP_PROXY).
  curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, route.no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (t->resolve_) curl_easy_setopt(easy, CURLOPT_RESOLVE, t->resolve_.get());
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST" || !t->body_.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body_.data());
    }
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return t;
}

void Engine::run() {
  using namespace std::chrono;
  std::vector<std::pair<Mailbox::Op, std::shared_ptr<Transfer>>> batch;
  while (true) {
    bool stop = false;
    {
      std::lock_guard lock(mailbox_->mutex_);
      batch.swap(mailbox_->queue_);
      stop = mailbox_->stop_;
    }
    for (auto& [op, transfer] : batch) pool_.apply(op, transfer);
    batch.clear();
    if (stop) break;

    int running = 0;
    curl_multi_perform(pool_.multi(), &running);
    pool_.collect_done();
    milliseconds wait = seconds(1);
    if (auto next = pool_.expire_deadlines()) {
      wait = std::min(wait, ceil<milliseconds>(*next - SteadyClock::now()));
    }
    curl_multi_poll(pool_.multi(), nullptr, 0,
                    static_cast<int>(std::max<milliseconds::rep>(wait.count(), 0)), nullptr);
  }
  {
    std::lock_guard lock(mailbox_->mutex_);
    mailbox_->multi_ = nullptr;
    mailbox_->queue_.clear();
  }
  pool_.close("the HTTP client was closed");
}

}  // namespace vantrel::resilience::detail
