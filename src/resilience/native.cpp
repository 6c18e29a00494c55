// Native plain-HTTP exchanges on an io_context run by one thread.
//
// A `Connection` runs one exchange at a time as a chain of Asio operations
// on its socket: connect (with the client's time-out), one gathered write of
// head and body, and from then on reads into a buffer the connection keeps,
// fed to a `ResponseParser` whose events go to the consumer's `Transfer`. When the
// reader falls behind, reading stops (the upstream then waits on TCP flow
// control) until the transfer asks for a resume. A complete answer leaves
// the connection idle for the next request to the same host and port; an
// unfinished one closes it.

#include "resilience/native.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/http_token.hpp"

namespace vantrel::resilience::detail {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using vantrel::http::iequals;
using vantrel::http::trim;

namespace {

// Idle connections kept per io_context, as libcurl keeps per pool; beyond
// it the oldest is closed.
constexpr std::size_t kMaxIdle = 128;
// libcurl's connect time-out when the client sets none.
constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(300);
// Read buffer of a connection; it grows only for a head or chunk-size line
// longer than this.
constexpr std::size_t kReadBuffer = 16 * 1024;

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return iequals(h.name, name); });
}

// True when the exclusion list (libcurl's NOPROXY syntax) surely exempts
// `host`; patterns this does not read (CIDR ranges, domain suffixes) count
// as not exempting, which leaves the request to libcurl.
bool exempt_from_proxy(std::string_view list, std::string_view host) {
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim(list.substr(0, comma));
    if (item == "*") return true;
    if (item.starts_with('.')) item.remove_prefix(1);
    if (item.starts_with('[') && item.ends_with(']')) item = item.substr(1, item.size() - 2);
    if (!item.empty() && iequals(item, host)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// True when a "host:port:address" entry (optionally "+" or "-" first) names
// `host` and `port`.
bool resolve_names(std::string_view entry, std::string_view host, std::string_view port) {
  if (entry.starts_with('+') || entry.starts_with('-')) entry.remove_prefix(1);
  auto plain = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  for (auto name : {host, plain}) {
    if (entry.size() > name.size() && iequals(entry.substr(0, name.size()), name) &&
        entry[name.size()] == ':') {
      auto rest = entry.substr(name.size() + 1);
      if (rest.starts_with(port) && (rest.size() == port.size() || rest[port.size()] == ':'))
        return true;
    }
  }
  return false;
}

// libcurl removes "." and ".." segments from the path; such URLs stay with it.
bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// What a request's head takes from its URL. Empty when the URL is not one
// the native path sends: not plain http, credentials in it, a host name other
// than localhost, a bad port, or a dot segment libcurl would remove.
struct UrlParts {
  std::string host;       // as written ("127.0.0.1", "[::1]", "localhost")
  std::string port_text;  // as written; "80" when the URL names none
  std::uint16_t port = 80;
  std::string path;
  std::optional<std::string> query;
};

std::optional<UrlParts> read_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  if (!iequals(url.scheme(), "http") || url.has_userinfo()) return std::nullopt;

  UrlParts parts;
  std::string_view host(url.encoded_host().data(), url.encoded_host().size());
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      break;
    case boost::urls::host_type::name:
      if (!iequals(host, "localhost")) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  std::string_view port_text(url.port().data(), url.port().size());
  if (port_text.empty()) {
    port_text = "80";
  } else {
    unsigned long port = 0;
    if (port_text.size() > 5) return std::nullopt;
    for (char c : port_text) port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port == 0 || port > 65535) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(port);
  }
  std::string_view path(url.encoded_path().data(), url.encoded_path().size());
  if (has_dot_segment(path)) return std::nullopt;
  parts.host = std::string(host);
  parts.port_text = std::string(port_text);
  parts.path = std::string(path);
  if (url.has_query())
    parts.query = std::string(url.encoded_query().data(), url.encoded_query().size());
  return parts;
}

// read_url, kept for the last URL this thread read: a gateway worker sends
// to the same few upstream URLs over and over.
const std::optional<UrlParts>& url_parts(std::string_view url) {
  thread_local std::optional<std::string> last_url;
  thread_local std::optional<UrlParts> last_parts;
  if (!last_url || *last_url != url) {
    last_parts = read_url(url);
    last_url = std::string(url);
  }
  return last_parts;
}

}  // namespace

std::optional<WireRequest> wire_request(const Request& request, const EngineOptions& options) {
  const std::optional<UrlParts>& parts = url_parts(request.url);
  if (!parts) return std::nullopt;
  WireRequest wire;
  wire.port = parts->port;
  const std::string_view host = parts->host;
  const std::string_view port_text = parts->port_text;
  const std::string_view path = parts->path;
  if (has_header(request.headers, "transfer-encoding")) return std::nullopt;
  const std::string* own_host = find_header(request.headers, "host");
  if (own_host && own_host->empty()) return std::nullopt;

  auto route = proxy_for(options.proxy, request.url);
  if (!route.proxy.empty() && !exempt_from_proxy(route.no_proxy, host)) return std::nullopt;
  for (const auto& entry : options.resolve) {
    if (resolve_names(entry, host, port_text)) return std::nullopt;
  }

  wire.host = std::string(host);
  wire.connect_timeout =
      options.connect_timeout.count() > 0 ? options.connect_timeout : kDefaultConnectTimeout;
  wire.no_body_answer = request.method == "HEAD";
  wire.send_body = request.method != "GET" && request.method != "HEAD" &&
                   (request.method == "POST" || !request.body.empty());

  // As libcurl writes it: request line, Host (the caller's value when it
  // gave one), Accept, the caller's other headers, then the body's length.
  std::string& head = wire.head;
  std::size_t size = request.method.size() + path.size() + host.size() + 96;
  if (parts->query) size += parts->query->size();
  for (const auto& h : request.headers) size += h.name.size() + h.value.size() + 4;
  head.reserve(size);
  head += request.method;
  head += ' ';
  if (path.empty()) head += '/';
  head += path;
  if (parts->query) {
    head += '?';
    head += *parts->query;
  }
  head += " HTTP/1.1\r\n";
  head += "Host: ";
  if (own_host) {
    head += *own_host;
  } else {
    head += host;
    if (wire.port != 80) {
      head += ':';
      head += port_text;
    }
  }
  head += "\r\n";
  if (!has_header(request.headers, "accept")) head += "Accept: */*\r\n";
  for (const auto& h : request.headers) {
    if (own_host && iequals(h.name, "host")) continue;
    head += h.name;
    head += h.value.empty() ? ":" : ": ";
    head += h.value;
    head += "\r\n";
  }
  if (wire.send_body && !has_header(request.headers, "content-length")) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return wire;
}

// ---- Connections -------------------------------------------------------------

namespace {

class Connection;

}  // namespace

struct NativeTransport::Impl {
  explicit Impl(asio::io_context& io) : executor(io.get_executor()) {}

  void add(const std::shared_ptr<Transfer>& transfer);
  // Starts `transfer` on a new connection, or on an idle one unless `fresh`.
  void begin(const std::shared_ptr<Transfer>& transfer, bool fresh, bool retried);
  std::shared_ptr<Connection> take_idle(const WireRequest& wire);
  void park(std::shared_ptr<Connection> connection);
  void drop(Transfer* transfer);

  asio::io_context::executor_type executor;
  bool closed = false;
  std::unordered_map<Transfer*, std::shared_ptr<Connection>> active;
  std::deque<std::shared_ptr<Connection>> idle;  // oldest first
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(NativeTransport::Impl& owner, const WireRequest& wire)
      : owner_(&owner),
        socket_(owner.executor),
        timer_(owner.executor),
        host_(wire.host),
        port_(wire.port) {}

  bool serves(const WireRequest& wire) const {
    return port_ == wire.port && iequals(host_, wire.host);
  }

  // False when the idle connection cannot carry a request: the server
  // closed it, reset it, or sent something unasked.
  bool usable() {
    char byte = 0;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void start(std::shared_ptr<Transfer> transfer, bool reused, bool retried) {
    transfer_ = std::move(transfer);
    reused_ = reused;
    retried_ = retried;
    paused_ = false;
    writing_ = false;
    write_error_.clear();
    begin_ = end_ = 0;
    parser_.reset(transfer_->wire()->no_body_answer);
    if (reused) {
      write();
    } else {
      connect();
    }
  }

  // Stops whatever runs and closes the socket; the exchange is over.
  void close() {
    owner_ = nullptr;
    transfer_.reset();
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

 private:
  const WireRequest& wire() const { return *transfer_->wire(); }

  // The handler of an operation started for the current exchange still
  // belongs to it.
  bool current(const std::shared_ptr<Transfer>& transfer) const {
    return owner_ && transfer_ == transfer;
  }

  void connect() {
    // localhost is both addresses, tried in turn as libcurl does.
    endpoints_.clear();
    error_code ec;
    if (iequals(host_, "localhost")) {
      endpoints_.emplace_back(asio::ip::address_v4::loopback(), port_);
      endpoints_.emplace_back(asio::ip::address_v6::loopback(), port_);
    } else {
      auto text = std::string_view(host_);
      if (text.starts_with('[')) text = text.substr(1, text.size() - 2);
      auto address = asio::ip::make_address(text, ec);
      if (ec) {
        fail(fmt::format("Could not resolve host: {}", host_));
        return;
      }
      endpoints_.emplace_back(address, port_);
    }
    connect_started_ = SteadyClock::now();
    connect_timed_out_ = false;
    timer_.expires_after(wire().connect_timeout);
    timer_.async_wait([self = shared_from_this(), t = transfer_](error_code err) {
      if (err || !self->current(t)) return;
      self->connect_timed_out_ = true;
      error_code ignored;
      self->socket_.close(ignored);
    });
    try_endpoint(0);
  }

  void try_endpoint(std::size_t index) {
    error_code ec;
    socket_.close(ec);
    // Opened by hand to be close-on-exec from the start: no child process
    // inherits a connection.
    auto protocol = endpoints_[index].protocol();
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      connect_failed(error_code(errno, boost::system::system_category()));
      return;
    }
    socket_.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      connect_failed(ec);
      return;
    }
    socket_.async_connect(
        endpoints_[index], [self = shared_from_this(), t = transfer_, index](error_code err) {
          if (!self->current(t)) return;
          if (err) {
            if (!self->connect_timed_out_ && index + 1 < self->endpoints_.size()) {
              self->try_endpoint(index + 1);
            } else {
              self->connect_failed(err);
            }
            return;
          }
          self->timer_.cancel();
          error_code ignored;
          self->socket_.set_option(tcp::no_delay(true), ignored);
          self->write();
        });
  }

  void connect_failed(const error_code& ec) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                         connect_started_);
    std::string why = connect_timed_out_ ? std::string("Timeout was reached") : ec.message();
    fail(fmt::format("Failed to connect to {} port {} after {} ms: {}", host_, port_,
                     elapsed.count(), why));
  }

  // Sends the request and reads at the same time: a server may answer (and
  // hang up) before it took the whole body, and that answer is the result.
  void write() {
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(wire().head), asio::const_buffer()};
    if (wire().send_body) buffers[1] = asio::buffer(transfer_->body());
    writing_ = true;
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), t = transfer_](error_code ec, std::size_t) {
                        self->writing_ = false;
                        // A failed send ends nothing by itself: the read already waiting sees
                        // the answer, or the connection's end, and decides.
                        if (ec && self->current(t)) self->write_error_ = ec;
                      });
    read();
  }

  void read() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        // A line longer than the buffer: the parser bounds how far this goes.
        buffer_.resize(std::max(kReadBuffer, buffer_.size() * 2));
      }
    }
    socket_.async_read_some(
        asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
        [self = shared_from_this(), t = transfer_](error_code ec, std::size_t n) {
          if (!self->current(t)) return;
          if (ec == asio::error::eof) {
            self->at_end();
          } else if (ec) {
            self->read_failed(ec);
          } else {
            self->end_ += n;
            self->process();
          }
        });
  }

 public:
  // Hands what the buffer holds to the transfer, then reads on, pauses or
  // finishes.
  void process() {
    paused_ = false;
    while (true) {
      if (parser_.in_body() && !transfer_->accepting()) {
        paused_ = true;  // the transfer's resume comes back here
        return;
      }
      std::size_t used = 0;
      auto event = parser_.next(std::string_view(buffer_.data() + begin_, end_ - begin_), used);
      begin_ += used;
      switch (event) {
        case ResponseParser::Event::need_more:
          read();
          return;
        case ResponseParser::Event::head:
          transfer_->head_arrived(std::move(parser_.head()));
          continue;
        case ResponseParser::Event::body:
          if (transfer_->offer(parser_.body(), true) == Transfer::Offer::refused) {
            abort();
            return;
          }
          continue;
        case ResponseParser::Event::done:
          complete();
          return;
        case ResponseParser::Event::failed:
          fail(parser_.error());
          return;
      }
    }
  }

  bool paused() const { return paused_; }

 private:
  bool may_retry() const { return reused_ && !retried_ && !parser_.started(); }

  void at_end() {
    if (may_retry()) {
      retry();
      return;
    }
    if (write_error_ && !parser_.started()) {
      fail("Send failure: " + write_error_.message());
      return;
    }
    if (parser_.end_of_input() == ResponseParser::Event::done) {
      complete();
    } else {
      fail(parser_.error());
    }
  }

  void read_failed(const error_code& ec) {
    if (may_retry()) {
      retry();
    } else if (write_error_ && !parser_.started()) {
      fail("Send failure: " + write_error_.message());
    } else {
      fail("Recv failure: " + ec.message());
    }
  }

  // The idle connection was dead: the request goes once more, on a new one.
  void retry() {
    auto owner = owner_;
    auto transfer = transfer_;
    owner->active.erase(transfer.get());
    close();
    owner->begin(transfer, true, true);
  }

  void complete() {
    auto owner = owner_;
    auto transfer = std::move(transfer_);
    owner->active.erase(transfer.get());
    // Bytes beyond the answer were never asked for, and a request not wholly
    // sent leaves the connection out of step: neither is reused.
    if (parser_.keep_alive() && begin_ == end_ && !writing_ && !write_error_ && !owner->closed) {
      owner->park(shared_from_this());
    } else {
      close();
    }
    transfer->end(std::nullopt);
  }

  void fail(std::string message) {
    auto owner = owner_;
    auto transfer = std::move(transfer_);
    owner->active.erase(transfer.get());
    close();
    transfer->end(
        ClientError{FailureKind::transport, redact(std::move(message), transfer->secrets())});
  }

  // The transfer ended on the consumer's side (cancelled, dropped, timed out).
  void abort() {
    auto owner = owner_;
    auto transfer = std::move(transfer_);
    owner->active.erase(transfer.get());
    close();
  }

  NativeTransport::Impl* owner_;  // null once closed
  tcp::socket socket_;
  asio::steady_timer timer_;  // the connect time-out
  std::string host_;
  std::uint16_t port_;
  std::vector<tcp::endpoint> endpoints_;
  SteadyClock::time_point connect_started_;
  bool connect_timed_out_ = false;

  // The exchange in progress; null while idle.
  std::shared_ptr<Transfer> transfer_;
  bool reused_ = false;     // the exchange runs on a connection kept from before
  bool retried_ = false;    // the exchange was already sent once
  bool paused_ = false;     // reading stopped until the reader catches up
  bool writing_ = false;    // the request is still being sent
  error_code write_error_;  // sending the request failed
  ResponseParser parser_;
  std::vector<char> buffer_ = std::vector<char>(kReadBuffer);
  std::size_t begin_ = 0;  // unparsed bytes are [begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace

void NativeTransport::Impl::add(const std::shared_ptr<Transfer>& transfer) {
  if (closed || active.contains(transfer.get())) return;
  begin(transfer, false, false);
}

void NativeTransport::Impl::begin(const std::shared_ptr<Transfer>& transfer, bool fresh,
                                  bool retried) {
  std::shared_ptr<Connection> connection = fresh ? nullptr : take_idle(*transfer->wire());
  bool reused = connection != nullptr;
  if (!connection) connection = std::make_shared<Connection>(*this, *transfer->wire());
  active.emplace(transfer.get(), connection);
  connection->start(transfer, reused, retried);
}

std::shared_ptr<Connection> NativeTransport::Impl::take_idle(const WireRequest& wire) {
  for (auto it = idle.end(); it != idle.begin();) {
    --it;
    if (!(*it)->serves(wire)) continue;
    auto connection = std::move(*it);
    idle.erase(it);
    if (connection->usable()) return connection;
    connection->close();
    // Others to the same server were likely closed alike; each is checked.
    it = idle.end();
  }
  return nullptr;
}

void NativeTransport::Impl::park(std::shared_ptr<Connection> connection) {
  if (idle.size() >= kMaxIdle) {
    idle.front()->close();
    idle.pop_front();
  }
  idle.push_back(std::move(connection));
}

void NativeTransport::Impl::drop(Transfer* transfer) {
  auto it = active.find(transfer);
  if (it == active.end()) return;
  auto connection = std::move(it->second);
  active.erase(it);
  connection->close();
}

NativeTransport::NativeTransport(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

NativeTransport::~NativeTransport() {
  close("the HTTP client was closed");
}

void NativeTransport::apply(Mailbox::Op op, const std::shared_ptr<Transfer>& transfer) {
  switch (op) {
    case Mailbox::Op::add:
      impl_->add(transfer);
      return;
    case Mailbox::Op::remove:
      impl_->drop(transfer.get());
      return;
    case Mailbox::Op::resume: {
      auto it = impl_->active.find(transfer.get());
      if (it == impl_->active.end()) return;
      // The map may let go of the connection while it finishes.
      auto connection = it->second;
      if (connection->paused()) connection->process();
      return;
    }
  }
}

std::optional<SteadyClock::time_point> NativeTransport::expire_deadlines() {
  auto now = SteadyClock::now();
  std::optional<SteadyClock::time_point> next;
  std::vector<Transfer*> expired;
  for (auto& [transfer, connection] : impl_->active) {
    if (transfer->expire(now, next)) expired.push_back(transfer);
  }
  for (auto* transfer : expired) impl_->drop(transfer);
  return next;
}

bool NativeTransport::empty() const {
  return impl_->active.empty();
}

void NativeTransport::close(const std::string& message) {
  if (impl_->closed) return;
  impl_->closed = true;
  auto active = std::move(impl_->active);
  impl_->active.clear();
  for (auto& [transfer, connection] : active) {
    auto keep = transfer->shared_from_this();
    connection->close();
    keep->end(ClientError{FailureKind::cancelled, message});
  }
  for (auto& connection : impl_->idle) connection->close();
  impl_->idle.clear();
}

}  // namespace vantrel::resilience::detail
