// The etcd client (cluster/etcd.h): one HTTP/1.1 exchange a call, over a
// connection bounded by the call's deadline, and the JSON of each call. One
// file of some 500 lines: the transport (connect, send, read, chunked
// bodies) has no other user.

#include "cluster/etcd.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace pindrel::cluster {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  // Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended over its
    // neighbours.
    const uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += B64[(v >> s) & 63];
  }
  // One or two bytes are left and are padded with '='. A lone "M" (77) gives 77 >> 2 = 19, 'T',
  // then (77 & 3) << 4 = 16, 'Q', hence "TQ==".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += i + 1 < in.size() ? B64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Gathers 6 bits a character and emits a byte whenever 8 are there. "TQ==" gives 19 << 6 | 16 =
// 1232 with 12 bits held; 1232 >> 4 = 77, "M", and the 4 padding bits are dropped. Old bits
// shifted out at the top of `v` have already been emitted.
bool unbase64(std::string_view in, std::string* out) {
  out->clear();
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(B64, c);
    // strchr() also finds the terminator of B64, so a NUL character has to be refused by itself.
    if (c == '\0' || p == nullptr) return false;
    v = (v << 6) | static_cast<uint32_t>(p - B64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return true;
}

// The key just past every key that starts with `prefix`, as etcd's
// range_end for a prefix.
std::string prefix_end(std::string prefix) {
  // Raises the last byte that can be raised and drops what follows: "/pindrel/prod/" becomes
  // "/pindrel/prod0", since '0' comes right after '/'. Trailing 0xff bytes have no successor and
  // are removed first.
  while (!prefix.empty()) {
    if (static_cast<uint8_t>(prefix.back()) < 0xff) {
      prefix.back() = static_cast<char>(prefix.back() + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  // Nothing could be raised: the prefix was empty or all 0xff. etcd takes a range_end of one zero
  // byte as no upper bound.
  return std::string(1, '\0');
}

// etcd's JSON gateway writes 64-bit integers as strings and leaves out fields that are zero, so
// text and numbers are both taken and a missing field reads as 0.
int64_t as_int(const json& j, const char* field) {
  auto it = j.find(field);
  if (it == j.end()) return 0;
  if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
  if (it->is_number()) return it->get<int64_t>();
  return 0;
}

// A field of the wrong type makes value() throw a json::exception, so callers run this inside a
// try block.
KeyValue kv_of(const json& j) {
  KeyValue kv;
  unbase64(j.value("key", ""), &kv.key);
  unbase64(j.value("value", ""), &kv.value);
  kv.create_revision = as_int(j, "create_revision");
  kv.mod_revision = as_int(j, "mod_revision");
  kv.lease = as_int(j, "lease");
  return kv;
}

Status broken(const std::string& endpoint, const std::string& why) {
  return Status::system("etcd at " + endpoint, EPROTO, why);
}

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative: poll() takes a negative timeout as waiting without limit.
  return left > 0 ? static_cast<int>(left) : 0;
}

// A connection to http://HOST:PORT, made within the deadline.
int connect_to(const std::string& endpoint, Clock::time_point deadline, Status* fault) {
  std::string hostport = endpoint.substr(7);
  std::string host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    const size_t colon = hostport.rfind(':');
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so that getaddrinfo() makes no name lookup, which the deadline could not bound.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    *fault = Status::system("unable to reach etcd at " + endpoint, EINVAL, "not a numeric address");
    return -1;
  }
  // Non-blocking, so that connect() returns at once and the wait is done by poll() with the time
  // left. The socket stays so for the sends that follow.
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *fault = Status::system("unable to reach etcd at " + endpoint, errno);
    freeaddrinfo(found);
    return -1;
  }
  int rc = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = poll(&p, 1, remaining_ms(deadline));
    if (rc == 0) {
      close(fd);
      *fault = Status::system("unable to reach etcd at " + endpoint, ETIMEDOUT);
      return -1;
    }
    // A socket also turns writable when its connection failed; SO_ERROR tells which it was.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      close(fd);
      *fault = Status::system("unable to reach etcd at " + endpoint, err);
      return -1;
    }
  } else if (rc != 0) {
    // Saved first, as close() may change errno.
    const int err = errno;
    close(fd);
    *fault = Status::system("unable to reach etcd at " + endpoint, err);
    return -1;
  }
  const int one = 1;
  // Sends small requests at once instead of holding them back for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a closed peer into an EPIPE error, where a SIGPIPE would by default end the process.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Apart from recv()'s own -1, so that Watch::next() can tell a quiet stream from a broken one.
constexpr ssize_t TIMED_OUT = -2;

// Reads what is there within the deadline: >0 bytes appended, 0 at the end
// of the stream, -1 on a failure, TIMED_OUT when the deadline passed.
ssize_t read_some(int fd, std::string* into, Clock::time_point deadline) {
  for (;;) {
    char buf[16384];
    // Tried before the deadline is looked at, so bytes that have already arrived are delivered
    // even with no time left.
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
      return n;
    }
    if (n == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    pollfd p{fd, POLLIN, 0};
    const int left = remaining_ms(deadline);
    if (left == 0) return TIMED_OUT;
    const int ready = poll(&p, 1, left);
    if (ready == 0) return TIMED_OUT;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

std::string request_text(const std::string& endpoint, const std::string& path,
                         const std::string& body) {
  // "Connection: close" gives each exchange a connection of its own, and lets the end of the
  // stream mark the end of a body that has no stated length.
  return "POST " + path + " HTTP/1.1\r\nHost: " + endpoint.substr(7) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Moves the whole chunks at the front of `raw` into `body`; true once the
// last chunk has come.
bool dechunk(std::string* raw, std::string* body, bool* bad) {
  for (;;) {
    const size_t eol = raw->find("\r\n");
    if (eol == std::string::npos) return false;
    char* end = nullptr;
    // `raw` starts at a size line here, because whole chunks are removed together with their line
    // ends. strtoull() stops at the first character that is no hex digit, so a chunk extension
    // after ';' is ignored.
    const unsigned long long size = std::strtoull(raw->c_str(), &end, 16);
    if (end == raw->c_str()) {
      *bad = true;
      return false;
    }
    if (size == 0) return true;
    // The chunk isn't whole yet and stays in `raw` for the next call. "5\r\nhello\r\n" needs 1 + 2
    // + 5 + 2 = 10 bytes.
    if (raw->size() < eol + 2 + size + 2) return false;
    body->append(*raw, eol + 2, size);
    raw->erase(0, eol + 2 + size + 2);
  }
}

// Splits an HTTP response's head from `raw`: its status and whether its body
// is chunked, and how long it is otherwise (-1: to the end of the stream).
bool parse_head(std::string* raw, int* status, bool* chunked, long long* length) {
  const size_t end = raw->find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = raw->substr(0, end);
  // What came after the blank line is the start of the body and stays in `raw`. The status code
  // begins at offset 9, just past "HTTP/1.1 ".
  raw->erase(0, end + 4);
  *status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  *chunked = false;
  *length = -1;
  // Header names are case-insensitive, so the searches run on a lower-case copy.
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) *chunked = true;
  if (const size_t at = lower.find("content-length:"); at != std::string::npos)
    *length = std::atoll(lower.c_str() + at + 15);
  return true;
}

Status unwritten(const std::string& endpoint, int err) {
  return Status::system("unable to write to etcd at " + endpoint, err ? err : EPIPE);
}

}  // namespace

Etcd::Etcd(std::vector<std::string> endpoints, std::chrono::milliseconds timeout)
    : endpoints_(std::move(endpoints)), timeout_(timeout) {}

// `exchange(fd, endpoint, deadline, &last)` returns true once it has what it
// came for, or false with `last` saying why; it owns fd either way.
template <typename Exchange>
Status Etcd::each_endpoint(Exchange exchange) {
  // The answer when there are no endpoints at all; otherwise each failed try overwrites it, and
  // the last failure is what the caller sees.
  Status last = Status::system("unable to reach etcd", ENOENT, "no endpoint");
  for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
    // Starts at the endpoint that last worked and goes round once: with 3 endpoints and current_
    // 2, the order is 2, 0, 1.
    const size_t e = (current_ + tried) % endpoints_.size();
    const std::string& endpoint = endpoints_[e];
    // Every endpoint gets the full timeout, so a call over 3 endpoints can take up to about three
    // times timeout_.
    const Clock::time_point deadline = Clock::now() + timeout_;
    const int fd = connect_to(endpoint, deadline, &last);
    if (fd < 0) continue;
    if (exchange(fd, endpoint, deadline, &last)) {
      current_ = e;
      return Status();
    }
  }
  return last;
}

// Any complete HTTP answer ends the round of endpoints, even an error status; only a failed
// connection, send or read moves on to the next one. The status is judged after the round.
Result<std::string> Etcd::call(const std::string& path, const std::string& body) {
  int status = 0;
  std::string content;
  Status reached = each_endpoint(
      [&](int fd, const std::string& endpoint, Clock::time_point deadline, Status* last) {
        std::string raw;
        bool chunked = false, have_head = false, bad = false, done = false;
        long long length = -1;
        // A failed try at an earlier endpoint may have left a status and part of a body.
        status = 0;
        content.clear();
        if (!send_all(fd, request_text(endpoint, path, body), deadline)) {
          *last = unwritten(endpoint, errno);
          close(fd);
          return false;
        }
        for (;;) {
          const ssize_t n = read_some(fd, &raw, deadline);
          // One read may bring the head and some of the body together, so the body is looked at in
          // the same pass.
          if (!have_head) have_head = parse_head(&raw, &status, &chunked, &length);
          if (have_head) {
            if (chunked) {
              done = dechunk(&raw, &content, &bad);
            } else if (length >= 0 && static_cast<long long>(raw.size()) >= length) {
              content = raw.substr(0, static_cast<size_t>(length));
              done = true;
            }
          }
          if (done || bad || n <= 0) {
            // With neither chunks nor a length, the end of the stream completes the body. In the
            // other two forms it means that the answer was cut short.
            if (!done && n == 0 && have_head && !chunked && length < 0) {
              content = raw;
              done = true;
            }
            break;
          }
        }
        close(fd);
        if (!done) {
          *last = bad ? broken(endpoint, "a malformed answer")
                      : Status::system("no answer from etcd at " + endpoint, ETIMEDOUT);
          return false;
        }
        return true;
      });
  if (!reached.ok()) return reached;
  if (status != 200) {
    std::string why = "HTTP " + std::to_string(status);
    // Parsing without exceptions gives a discarded value for a body that is not JSON; it is no
    // object, and the message then holds the HTTP status alone.
    const json j = json::parse(content, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string())
      why += ": " + j["error"].get<std::string>();
    else if (j.is_object() && j.contains("message") && j["message"].is_string())
      why += ": " + j["message"].get<std::string>();
    return broken(endpoint(), why);
  }
  return content;
}

namespace {

// Parses a gateway answer; the "result" of a streamed one.
Result<json> parsed(const std::string& endpoint, const Result<std::string>& text) {
  if (!text.ok()) return text.status();
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return broken(endpoint, "an answer that is not JSON");
  // Streaming calls such as keepalive wrap each message in "result"; unwrapping it here lets the
  // callers read both kinds alike.
  if (j.contains("result") && j["result"].is_object()) return j["result"];
  if (j.contains("error")) return broken(endpoint, j["error"].dump());
  return j;
}

}  // namespace

Result<int64_t> Etcd::grant(int64_t ttl) {
  Result<json> j =
      parsed(endpoint(), call("/v3/lease/grant", json{{"TTL", std::to_string(ttl)}}.dump()));
  if (!j.ok()) return j.status();
  const int64_t id = as_int(*j, "ID");
  // 0 can't serve as an id, since put() and put_if() take lease 0 as no lease.
  if (id == 0) return broken(endpoint(), "a lease without an id");
  return id;
}

// Returns the seconds the lease has left. For a lease that has expired etcd reports no TTL or 0,
// which comes back as a successful 0, so callers must check the value as well as the status.
Result<int64_t> Etcd::keepalive(int64_t lease) {
  Result<json> j =
      parsed(endpoint(), call("/v3/lease/keepalive", json{{"ID", std::to_string(lease)}}.dump()));
  if (!j.ok()) return j.status();
  return as_int(*j, "TTL");
}

// etcd deletes the keys attached to the lease along with it.
Status Etcd::revoke(int64_t lease) {
  Result<json> j =
      parsed(endpoint(), call("/v3/lease/revoke", json{{"ID", std::to_string(lease)}}.dump()));
  return j.ok() ? Status() : j.status();
}

Status Etcd::put(const std::string& key, const std::string& value, int64_t lease) {
  // The gateway carries keys and values as base64, since they are bytes and JSON strings are text.
  json body = {{"key", base64(key)}, {"value", base64(value)}};
  if (lease != 0) body["lease"] = std::to_string(lease);
  Result<json> j = parsed(endpoint(), call("/v3/kv/put", body.dump()));
  return j.ok() ? Status() : j.status();
}

// Writes only if the key is as the caller last saw it, in one etcd transaction. If it was read at
// mod_revision 17 and another client has since written it at 21, the comparison fails, nothing is
// written and the result is false with no error.
Result<bool> Etcd::put_if(const std::string& key, const std::string& value, int64_t mod_revision,
                          int64_t lease) {
  json put = {{"key", base64(key)}, {"value", base64(value)}};
  if (lease != 0) put["lease"] = std::to_string(lease);
  json compare = {{"key", base64(key)}, {"result", "EQUAL"}};
  if (mod_revision == 0) {
    // A key that doesn't exist has create_revision 0, so mod_revision 0 means create it only if it
    // is absent.
    compare["target"] = "CREATE";
    compare["create_revision"] = "0";
  } else {
    compare["target"] = "MOD";
    compare["mod_revision"] = std::to_string(mod_revision);
  }
  const json body = {{"compare", json::array({compare})},
                     {"success", json::array({json{{"request_put", put}}})}};
  Result<json> j = parsed(endpoint(), call("/v3/kv/txn", body.dump()));
  if (!j.ok()) return j.status();
  // The gateway leaves out false values, so a missing "succeeded" means that the comparison
  // failed.
  return j->value("succeeded", false);
}

Status Etcd::remove(const std::string& key) {
  // Without a range_end this names one key. Deleting a key that isn't there succeeds too.
  Result<json> j =
      parsed(endpoint(), call("/v3/kv/deleterange", json{{"key", base64(key)}}.dump()));
  return j.ok() ? Status() : j.status();
}

Result<std::vector<KeyValue>> Etcd::range(const std::string& prefix, int64_t* revision) {
  const json body = {{"key", base64(prefix)}, {"range_end", base64(prefix_end(prefix))}};
  Result<json> j = parsed(endpoint(), call("/v3/kv/range", body.dump()));
  if (!j.ok()) return j.status();
  std::vector<KeyValue> out;
  try {
    // The store's revision at the time of this answer. A watch started from one past it continues
    // where the listing ends, with no change missed between the two.
    if (revision) *revision = j->contains("header") ? as_int((*j)["header"], "revision") : 0;
    // "kvs" is left out when no key matches; that gives an empty vector, not an error.
    if (j->contains("kvs")) {
      for (const json& kv : (*j)["kvs"]) out.push_back(kv_of(kv));
    }
  } catch (const json::exception& e) {
    return broken(endpoint(), e.what());
  }
  return out;
}

Result<std::optional<KeyValue>> Etcd::get(const std::string& key) {
  Result<json> j = parsed(endpoint(), call("/v3/kv/range", json{{"key", base64(key)}}.dump()));
  if (!j.ok()) return j.status();
  try {
    if (j->contains("kvs") && !(*j)["kvs"].empty()) return std::optional(kv_of((*j)["kvs"][0]));
  } catch (const json::exception& e) {
    return broken(endpoint(), e.what());
  }
  // No such key: a successful result holding an empty optional, distinct from a failed call.
  return std::optional<KeyValue>();
}

Result<std::unique_ptr<Etcd::Watch>> Etcd::watch(const std::string& prefix, int64_t from) {
  std::unique_ptr<Watch> made;
  Status reached = each_endpoint(
      [&](int fd, const std::string& endpoint, Clock::time_point deadline, Status* last) {
        json create = {{"key", base64(prefix)}, {"range_end", base64(prefix_end(prefix))}};
        // Without a start revision etcd reports only the changes made after the watch is created.
        if (from > 0) create["start_revision"] = std::to_string(from);
        const std::string body = json{{"create_request", create}}.dump();
        std::unique_ptr<Watch> w(new Watch());
        // From here the Watch owns the socket, so each `return false` below closes it through the
        // destructor.
        w->fd_ = fd;
        if (!send_all(fd, request_text(endpoint, "/v3/watch", body), deadline)) {
          *last = unwritten(endpoint, errno);
          return false;
        }
        int status = 0;
        long long length = -1;
        bool have_head = false;
        // The deadline covers only the way to the end of the head; next() then sets a limit of its
        // own. Body bytes read along with the head stay in buffer_ for it.
        while (!have_head) {
          if (read_some(fd, &w->buffer_, deadline) <= 0) break;
          have_head = parse_head(&w->buffer_, &status, &w->chunked_, &length);
        }
        if (!have_head || status != 200) {
          *last = have_head ? broken(endpoint, "HTTP " + std::to_string(status))
                            : Status::system("no answer from etcd at " + endpoint, ETIMEDOUT);
          return false;
        }
        made = std::move(w);
        return true;
      });
  if (!reached.ok()) return reached;
  return made;
}

Etcd::Watch::~Watch() {
  if (fd_ >= 0) close(fd_);
}

// Returns as soon as it has one event or more, and an empty vector when the limit passes quietly.
// Once the stream has ended, fd_ is -1 and every later call fails with EPIPE, so the caller has to
// open a new watch.
Result<std::vector<WatchEvent>> Etcd::Watch::next(std::chrono::milliseconds limit) {
  std::vector<WatchEvent> events;
  if (fd_ < 0) return Status::system("etcd watch", EPIPE, "the stream ended");
  const Clock::time_point deadline = Clock::now() + limit;
  bool first = true;
  // Each pass decodes what is buffered before it reads, because earlier reads may already have
  // brought whole messages.
  for (;;) {
    bool bad = false, ended = false;
    if (chunked_) {
      ended = dechunk(&buffer_, &body_, &bad);
    } else {
      body_ += buffer_;
      buffer_.clear();
    }
    if (bad) return Status::system("etcd watch", EPROTO, "a malformed chunk");
    size_t nl;
    // Messages come one JSON object a line, and their bounds need not match the chunks'; an
    // unfinished line waits in body_ for more bytes.
    while ((nl = body_.find('\n')) != std::string::npos) {
      const std::string message = body_.substr(0, nl);
      body_.erase(0, nl + 1);
      const json j = json::parse(message, nullptr, false);
      if (!j.is_object()) continue;
      if (j.contains("error")) return Status::system("etcd watch", EPROTO, j["error"].dump());
      // Answers without events, such as the one confirming the watch, pass through and add
      // nothing.
      if (!j.contains("result")) continue;
      const json& r = j["result"];
      try {
        if (r.value("canceled", false))
          return Status::system("etcd watch", ECANCELED, r.value("cancel_reason", "canceled"));
        if (r.contains("events")) {
          for (const json& e : r["events"]) {
            WatchEvent ev;
            // PUT is the default value of the type, which the gateway leaves out.
            ev.deleted = e.value("type", "PUT") == "DELETE";
            if (e.contains("kv")) ev.kv = kv_of(e["kv"]);
            events.push_back(std::move(ev));
          }
        }
      } catch (const json::exception& e) {
        return Status::system("etcd watch", EPROTO, e.what());
      }
    }
    // Events that came with the last chunk are still handed over; the call after this one reports
    // the end.
    if (ended) {
      close(fd_);
      fd_ = -1;
      if (events.empty()) return Status::system("etcd watch", EPIPE, "the stream ended");
      return events;
    }
    if (!events.empty()) return events;
    // The first pass always gets to read, so a limit of 0 still collects what has arrived. Later
    // passes stop at the deadline, even if messages without events keep coming.
    if (!first && Clock::now() >= deadline) return events;
    first = false;
    const ssize_t n = read_some(fd_, &buffer_, deadline);
    if (n == 0) {
      close(fd_);
      fd_ = -1;
      return Status::system("etcd watch", EPIPE, "the stream ended");
    }
    if (n == TIMED_OUT) return events;
    if (n < 0) {
      close(fd_);
      fd_ = -1;
      return Status::system("etcd watch", errno ? errno : EPIPE);
    }
  }
}

}  // namespace pindrel::cluster
