/*
 * Answers the HTTP port's requests out of a buffer the event loop owns: bytes go in as a view, and
 * the response is appended to an output string, with no socket touched here. http_answer finds the
 * end of the headers, reads the request line and the few headers that matter, then picks an
 * endpoint by its path. Each answer goes through respond, which frames it. Lookups and version
 * lines use the caller's snapshots, so one request sees one version of a database throughout,
 * while the counters are read live from the server's shared state.
 */
#include "server/http.h"

#include <cstdio>

#include "format/slot.h"

namespace pindrel::serve {

namespace {

// The value of a hex digit in either case, or -1, which percent_decode takes as a malformed
// escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only, whatever the locale, which is enough for header names and the
// Connection values.
bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is cut at the end only: lines are split at the line feed, so those ended by
  // CRLF and by a bare LF come out alike.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Appends, never clears: answers to pipelined requests pile up in the same string. `extra` must be
// whole header lines, each with its CRLF, since it is pasted in before the blank line.
void respond(std::string& out, int status, const char* reason, std::string_view type,
             std::string_view body, bool head, bool close, const char* extra = "") {
  out += "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD answer still carries the Content-Length of the body it leaves out; sending the body
  // would make the client read it as the next response.
  if (!head) out += body;
}

// A label value in Prometheus' text format.
std::string label(std::string_view v) {
  std::string s;
  for (char c : v) {
    // Backslash, quote and line feed are the characters the format escapes: a"b becomes a\"b, and
    // a line feed becomes a backslash and an n, so a path cannot end its label or line early.
    if (c == '\\' || c == '"') s += '\\';
    if (c == '\n') {
      s += "\\n";
      continue;
    }
    s += c;
  }
  return s;
}

}  // namespace

// A '+' stays a plus, as this decodes a path and not a form. On failure *out keeps what was
// decoded before the bad escape, so callers must look at the result first.
bool percent_decode(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Both digits must be there: in "%4" at i = 0, 2 >= 2 fails it, while "%41" passes with 2 < 3
    // and gives 'A'.
    if (i + 2 >= s.size()) return false;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The connection must close after this: the request's end was not found, so nothing tells where a
// next one would start.
void http_too_large(std::string& out) {
  respond(out, 431, "Request Header Fields Too Large", "text/plain", "request headers too large\n",
          false, true);
}

std::string http_metrics(const HttpContext& ctx) {
  const ServerState& s = ctx.state;
  std::string m;
  auto metric = [&](const char* name, const char* type, const char* help, uint64_t value) {
    m += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
         name + " " + std::to_string(value) + "\n";
  };
  metric("pindrel_commands_total", "counter", "Requests answered.",
         s.total(&LoopMetrics::commands));
  metric("pindrel_keyspace_hits_total", "counter", "Keys looked up and found.",
         s.total(&LoopMetrics::hits));
  metric("pindrel_keyspace_misses_total", "counter", "Keys looked up and not found.",
         s.total(&LoopMetrics::misses));
  metric("pindrel_errors_total", "counter", "Error replies.", s.total(&LoopMetrics::errors));
  metric("pindrel_connections", "gauge", "Redis connections open.", s.clients.load());
  metric("pindrel_connections_total", "counter", "Connections accepted.",
         s.total(&LoopMetrics::accepted));
  metric("pindrel_connections_rejected_total", "counter",
         "Connections refused for --max-clients or a lack of descriptors.",
         s.total(&LoopMetrics::rejected));
  metric("pindrel_clients_dropped_total", "counter",
         "Clients cut off for a limit or a protocol error.", s.total(&LoopMetrics::dropped));
  metric("pindrel_net_input_bytes_total", "counter", "Bytes read from clients.",
         s.total(&LoopMetrics::bytes_in));
  metric("pindrel_net_output_bytes_total", "counter", "Bytes written to clients.",
         s.total(&LoopMetrics::bytes_out));
  // Without a reloader there are no switches or refusals to count, and both series report 0
  // instead of vanishing.
  metric("pindrel_version_switches_total", "counter", "Versions switched in.",
         s.reloader ? s.reloader->switches() : 0);
  metric("pindrel_version_refusals_total", "counter",
         "Versions refused: they did not open, or were older than the one served.",
         s.reloader ? s.reloader->refusals() : 0);

  m += "# HELP pindrel_command_duration_seconds Time from reading a request to writing its "
       "answer.\n# TYPE pindrel_command_duration_seconds histogram\n";
  // Loops count each request in one bucket alone, but Prometheus wants each bucket to include the
  // smaller ones: counts of 3, 2 and 1 are written as 3, 5 and 6.
  uint64_t cumulative = 0;
  // One pass more than there are bounds: the last slot holds what exceeded them all and is written
  // as +Inf.
  for (size_t b = 0; b <= LATENCY_BOUNDS.size(); ++b) {
    uint64_t n = 0;
    for (const auto& loop : s.metrics) n += loop->latency[b].load(std::memory_order_relaxed);
    cumulative += n;
    char le[32];
    if (b < LATENCY_BOUNDS.size()) {
      std::snprintf(le, sizeof le, "%g", LATENCY_BOUNDS[b]);
    } else {
      std::snprintf(le, sizeof le, "+Inf");
    }
    m += std::string("pindrel_command_duration_seconds_bucket{le=\"") + le + "\"} " +
         std::to_string(cumulative) + "\n";
  }
  char sum[48];
  // Nanoseconds to seconds, with nine decimals so that none are lost in print: 1500000 becomes
  // 0.001500000.
  std::snprintf(sum, sizeof sum, "%.9f",
                static_cast<double>(s.total(&LoopMetrics::latency_sum_ns)) / 1e9);
  m += std::string("pindrel_command_duration_seconds_sum ") + sum + "\n";
  // Taken from the buckets just summed, not from the commands counter: the loops go on counting
  // meanwhile, and the count must equal the +Inf bucket.
  m += "pindrel_command_duration_seconds_count " + std::to_string(cumulative) + "\n";

  m += "# HELP pindrel_version The version each database serves, by its number.\n"
       "# TYPE pindrel_version gauge\n";
  for (size_t db = 0; db < ctx.snapshots.size(); ++db) {
    const auto& v = ctx.snapshots[db];
    m += "pindrel_version{db=\"" + std::to_string(db) + "\",path=\"" +
         label(s.catalog.entry(db).path) + "\",version=\"" + label(v ? v->name() : "") + "\"} " +
         std::to_string(v ? v->number() : 0) + "\n";
  }
  m += "# HELP pindrel_records Records in the version each database serves.\n"
       "# TYPE pindrel_records gauge\n";
  for (size_t db = 0; db < ctx.snapshots.size(); ++db) {
    const auto& v = ctx.snapshots[db];
    m += "pindrel_records{db=\"" + std::to_string(db) + "\"} " +
         std::to_string(v ? v->records() : 0) + "\n";
  }
  return m;
}

// When it returns false, nothing has been written to `out`, *used or *close, so the caller can
// call again with the same bytes and more. When it returns true, exactly one response was
// appended.
bool http_answer(const HttpContext& ctx, std::string_view in, std::string& out, size_t* used,
                 bool* close) {
  size_t end = in.find("\r\n\r\n");
  size_t sep = 4;
  // The blank line that comes first wins. With no CRLF pair `end` is npos, the largest value, so a
  // bare LF pair is taken then too.
  if (const size_t lf = in.find("\n\n"); lf != std::string_view::npos && lf < end) {
    end = lf;
    sep = 2;
  }
  if (end == std::string_view::npos) return false;
  *used = end + sep;
  const std::string_view head = in.substr(0, end);
  // A request without headers has no line feed left in `head`; the line then ends at its size, and
  // the header loop below does not run.
  const size_t line_end = std::min(head.find('\n'), head.size());
  const std::string_view line = trim(head.substr(0, line_end));
  const size_t s1 = line.find(' ');
  const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) {
    *close = true;
    respond(out, 400, "Bad Request", "text/plain", "bad request line\n", false, true);
    return true;
  }
  const std::string_view method = line.substr(0, s1);
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string_view version = line.substr(s2 + 1);
  // Anything but HTTP/1.1 closes by default; a Connection header below can turn either default
  // round.
  bool keep = version == "HTTP/1.1";
  bool body = false;
  for (size_t at = line_end + 1; at < head.size();) {
    size_t next = head.find('\n', at);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view h = trim(head.substr(at, next - at));
    at = next + 1;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(h.substr(0, colon)), value = trim(h.substr(colon + 1));
    if (equal_fold(name, "connection")) {
      if (equal_fold(value, "close")) keep = false;
      if (equal_fold(value, "keep-alive")) keep = true;
    }
    // "Content-Length: 0" announces no body and passes; any Transfer-Encoding counts as one.
    if ((equal_fold(name, "content-length") && value != "0") ||
        equal_fold(name, "transfer-encoding"))
      body = true;
  }
  *close = !keep;
  const bool is_head = method == "HEAD";
  if (body) {
    *close = true;
    // The body's bytes are not skipped, so the connection has to close whatever the client asked:
    // they would be parsed as the next request.
    respond(out, 400, "Bad Request", "text/plain", "a request body is not taken\n", is_head, true);
    return true;
  }
  if (method != "GET" && !is_head) {
    respond(out, 405, "Method Not Allowed", "text/plain", "GET or HEAD only\n", false, *close,
            "Allow: GET, HEAD\r\n");
    return true;
  }
  // Cut before the key is decoded, so a key holding a question mark must send it as %3F:
  // /db/0/a?x=1 asks for "a", /db/0/a%3Fx for "a?x".
  if (const size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target == "/health") {
    // One database without a version is enough for 503, yet the loop goes on so that the body
    // lists them all.
    bool ready = true;
    std::string text;
    for (size_t db = 0; db < ctx.snapshots.size(); ++db) {
      const auto& v = ctx.snapshots[db];
      ready = ready && v != nullptr;
      text += "db" + std::to_string(db) + " " + (v ? v->name() : std::string("loading")) + "\n";
    }
    if (ready) {
      respond(out, 200, "OK", "text/plain", "ok\n" + text, is_head, *close);
    } else {
      respond(out, 503, "Service Unavailable", "text/plain", "loading\n" + text, is_head, *close);
    }
    return true;
  }
  if (target == "/metrics") {
    respond(out, 200, "OK", "text/plain; version=0.0.4; charset=utf-8", http_metrics(ctx), is_head,
            *close);
    return true;
  }
  if (target.starts_with("/db/")) {
    const std::string_view rest = target.substr(4);
    // Only the first slash separates: /db/0/a/b is key "a/b" of database 0.
    const size_t slash = rest.find('/');
    const std::string_view number = rest.substr(0, slash);
    size_t db = 0;
    // Nine digits at most keep the number far from overflow. The loop below also runs over bad
    // input, but what it computes then is not used.
    bool numeric = !number.empty() && number.size() <= 9 && slash != std::string_view::npos;
    for (char c : number) {
      numeric = numeric && c >= '0' && c <= '9';
      db = db * 10 + static_cast<size_t>(c - '0');
    }
    std::string key;
    // `numeric` has to be tested first: it is false when there is no slash, and slash + 1 would
    // then point nowhere useful.
    if (!numeric || !percent_decode(rest.substr(slash + 1), &key)) {
      respond(out, 400, "Bad Request", "text/plain", "expected /db/N/KEY, KEY percent-encoded\n",
              is_head, *close);
      return true;
    }
    if (db >= ctx.snapshots.size()) {
      respond(out, 404, "Not Found", "text/plain", "no database " + std::to_string(db) + "\n",
              is_head, *close);
      return true;
    }
    const auto& v = ctx.snapshots[db];
    if (!v) {
      respond(out, 503, "Service Unavailable", "text/plain", "loading\n", is_head, *close);
      return true;
    }
    // Must come before find, which requires that the key's shard is open here.
    if (!v->holds(key)) {
      // Cluster mode: another node holds the key's shard; 421 is HTTP's
      // "ask another server", and the body names the one.
      const uint32_t slot = key_slot(key);
      // The map is asked for by this snapshot's own placement, so the answer fits the version that
      // was just found not to hold the key.
      const auto map = ctx.state.cluster->map_for(v->placement());
      std::string moved;
      map->answers(slot, true, &moved);
      respond(out, 421, "Misdirected Request", "text/plain", moved + "\n", is_head, *close);
      return true;
    }
    // The cursor needs `key` to outlive it, which the local string does; respond copies the data
    // into `out` before either goes.
    KeyCursor c = v->find(key);
    if (c.next()) {
      respond(out, 200, "OK", "application/octet-stream", c.data(), is_head, *close);
    } else if (!c.status().ok()) {
      // next() returns false both at the end and on a fault; only the status tells them apart, and
      // a fault must not pass for a missing key.
      respond(out, 500, "Internal Server Error", "text/plain", c.status().message() + "\n", is_head,
              *close);
    } else {
      respond(out, 404, "Not Found", "text/plain", "no such key\n", is_head, *close);
    }
    return true;
  }
  respond(out, 404, "Not Found", "text/plain", "try /health, /metrics or /db/N/KEY\n", is_head,
          *close);
  return true;
}

}  // namespace pindrel::serve
