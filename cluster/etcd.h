// A client of etcd's v3 API, through its JSON gateway over HTTP/1.1: leases,
// puts, ranges by prefix, a compare-and-swap and a watch. Each call opens a
// connection of its own to the first endpoint that answers (the one that
// answered last is tried first), and every call is bounded by `timeout`.
// Keys and values are bytes. Safe to use from one thread at a time; a Watch
// is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pindrel/status.h"

namespace pindrel::cluster {

struct KeyValue {
  std::string key, value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t lease = 0;
};

struct WatchEvent {
  bool deleted = false;  // else a put
  KeyValue kv;           // a delete's holds the key and mod_revision alone
};

class Etcd {
 public:
  Etcd(std::vector<std::string> endpoints, std::chrono::milliseconds timeout);

  // A new lease of `ttl` seconds; its id.
  Result<int64_t> grant(int64_t ttl);
  // Renews `lease`: the seconds it now has left, 0 when it has lapsed.
  Result<int64_t> keepalive(int64_t lease);
  Status revoke(int64_t lease);
  // Puts `value` at `key`, attached to `lease` when not 0.
  Status put(const std::string& key, const std::string& value, int64_t lease = 0);
  // Puts `value` at `key` only if the key's mod revision is `mod_revision`
  // (0: only if there is no such key); whether it did.
  Result<bool> put_if(const std::string& key, const std::string& value, int64_t mod_revision,
                      int64_t lease = 0);
  Status remove(const std::string& key);
  // Every key that starts with `prefix`, in key order; *revision, when not
  // null, gets the store's revision the answer is from.
  Result<std::vector<KeyValue>> range(const std::string& prefix, int64_t* revision = nullptr);
  Result<std::optional<KeyValue>> get(const std::string& key);

  // The changes to keys under `prefix` from revision `from` on, as a stream.
  class Watch {
   public:
    ~Watch();
    // The events that arrive within `limit` (none when nothing changed);
    // a failure when the stream broke, after which the Watch is spent.
    Result<std::vector<WatchEvent>> next(std::chrono::milliseconds limit);

   private:
    friend class Etcd;
    Watch() = default;
    int fd_ = -1;
    std::string buffer_;  // bytes read past the last whole message
    bool chunked_ = false;
    std::string body_;  // de-chunked bytes not yet parsed
  };
  Result<std::unique_ptr<Watch>> watch(const std::string& prefix, int64_t from);

  // The endpoint that answered last.
  const std::string& endpoint() const { return endpoints_[current_]; }

 private:
  Result<std::string> call(const std::string& path, const std::string& body);
  // Connects to each endpoint in turn, the one that answered last first, and
  // runs `exchange` on the connection until one succeeds; the failure of
  // the last one tried otherwise.
  template <typename Exchange>
  Status each_endpoint(Exchange exchange);
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_;
  size_t current_ = 0;
};

}  // namespace pindrel::cluster
