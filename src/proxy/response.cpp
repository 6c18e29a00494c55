/*
 * Builds whole answers, either as a status, content type and body text, or as a one-chunk stream
 * for callers that need to observe the body's end.
 */
#include "proxy/response.hpp"

#include "common/json.hpp"

namespace vantrel::proxy {

Response json_response(unsigned status, const boost::json::value& value) {
  Response response;
  response.status = status;
  response.headers.add("content-type", "application/json");
  response.body = json::write(value);
  return response;
}

Response text_response(unsigned status, std::string text) {
  Response response;
  response.status = status;
  response.headers.add("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

namespace {

class WholeBody final : public BodyStream {
 public:
  // The length is taken here because `next` moves the text out, after which `body_` no longer
  // tells it; `body_` must stay declared before `size_`, which is initialised from it.
  explicit WholeBody(std::string body) : body_(std::move(body)), size_(body_.size()) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    // An empty body goes straight to the end, since a chunk may not be empty.
    if (sent_ || body_.empty()) co_return std::optional<std::string>();
    sent_ = true;
    co_return std::optional<std::string>(std::move(body_));
  }

  bool ready() const override { return true; }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  std::string body_;
  std::uint64_t size_;
  bool sent_ = false;
};

}  // namespace

std::unique_ptr<BodyStream> whole_body_stream(std::string body) {
  return std::make_unique<WholeBody>(std::move(body));
}

}  // namespace vantrel::proxy
