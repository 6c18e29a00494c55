#pragma once
// The last step of every captured request: the answer for the agent gets the
// request id and a body that finishes the request's capture when it ends or
// is dropped, so that each request leaves exactly one request-log row.

#include "proxy/context.hpp"
#include "proxy/headers.hpp"
#include "proxy/response.hpp"
#include "traffic/capture.hpp"
#include "traffic/headers.hpp"

namespace vantrel::proxy {

// Records the answer's status in `capture`, adds "x-vantrel-request-id" and
// wraps the body. When the body has been sent in full the capture finishes
// as completed; when it fails it records "Response transfer failed"; when it
// is dropped early it finishes as not completed. The finished record is
// stored through `context.blocking`, never on the answer's path; only when
// every place of `context.store_writer` is taken does the body's end wait
// for the writer to free one.
Response respond(Response response, traffic::SharedCapture capture, const ProxyContext& context);

}  // namespace vantrel::proxy
