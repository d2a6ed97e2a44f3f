// The optional HTTP port, for load balancers, monitoring and curl:
//   GET /health    200 and the version each database serves; 503 while one
//                  has none yet
//   GET /metrics   the counters in Prometheus' text format
//   GET /db/N/KEY  the data of KEY's first record in database N (KEY
//                  percent-encoded); 404 when there is none
// HTTP/1.1 with keep-alive, GET and HEAD, no request body.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/state.h"

namespace pindrel::serve {

inline constexpr size_t HTTP_MAX_REQUEST = 16 * 1024;  // a request line and its headers

struct HttpContext {
  const ServerState& state;
  std::span<const std::shared_ptr<const Snapshot>> snapshots;
};

// Answers the request at the start of `in`, appending the response to
// `out`; false when `in` does not hold a whole request yet. *used is the
// request's length; *close is set when the connection should close once the
// response is written (HTTP/1.0, "Connection: close", a bad request).
bool http_answer(const HttpContext& ctx, std::string_view in, std::string& out, size_t* used,
                 bool* close);

// 431, for headers past HTTP_MAX_REQUEST.
void http_too_large(std::string& out);

// The text of GET /metrics.
std::string http_metrics(const HttpContext& ctx);

// `s` with %XX decoded; false for a '%' not followed by two hex digits.
bool percent_decode(std::string_view s, std::string* out);

}  // namespace pindrel::serve
