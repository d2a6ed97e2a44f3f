/*
 * Turns a cluster file's text into a ClusterConfig. Each line loses its comment, is cut into words
 * and is handled by its first word, with small checkers for names, numbers and addresses behind
 * every setting. The work is done on a local copy that replaces the caller's config only when the
 * whole text has passed, so a failed parse leaves that config as it was. Node ids are hashed from
 * the cluster's and the node's names alone, so any process reading the same names gets the same
 * ids.
 */
#include "cluster/config.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace pindrel::cluster {

namespace {

// Carriage returns count as blanks, so a file with CRLF line ends reads the same. The words are
// views into `line` and live no longer than the text behind it.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    // j equals i only when trailing blanks ended the line; the test keeps an empty word out.
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// With no blank and no slash allowed, a name stays one word in the file, one path segment in
// ClusterConfig::prefix() and one unambiguous part of the text that node_id() hashes.
bool valid_name(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool parse_number(std::string_view s, uint64_t max, uint64_t* out) {
  // Ten digits make at most 9999999999, which fits in 64 bits, so the sum below can't wrap before
  // it is compared with `max`. *out is written only on success.
  if (s.empty() || s.size() > 10) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > max) return false;
  *out = n;
  return true;
}

// HOST:PORT, HOST a numeric IPv4 address or a bracketed IPv6 one.
bool parse_address(std::string_view text, std::string* host, int* port, std::string* why) {
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:7000", close is 4, the host is the 3 characters from 1 and the colon is at 5, so
    // the port starts at 6.
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "not [IPV6]:PORT";
      return false;
    }
    *host = std::string(text.substr(1, close - 1));
    colon = close + 1;
    in6_addr a;
    if (inet_pton(AF_INET6, host->c_str(), &a) != 1) {
      *why = "'" + *host + "' is not a numeric IPv6 address";
      return false;
    }
  } else {
    // An IPv6 address without brackets, such as "::1:7000", splits at its last colon and then
    // fails the IPv4 check on "::1".
    colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      *why = "not HOST:PORT";
      return false;
    }
    *host = std::string(text.substr(0, colon));
    in_addr a;
    if (inet_pton(AF_INET, host->c_str(), &a) != 1) {
      *why = "'" + *host + "' is not a numeric IPv4 address";
      return false;
    }
  }
  uint64_t p;
  if (!parse_number(text.substr(colon + 1), 65535, &p) || p == 0) {
    *why = "port '" + std::string(text.substr(colon + 1)) + "' is not 1 to 65535";
    return false;
  }
  *port = static_cast<int>(p);
  return true;
}

}  // namespace

std::string NodeConfig::address() const {
  // Only an IPv6 host can hold a colon; the brackets keep the port apart from it.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int ClusterConfig::node_index(std::string_view n) const {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].name == n) return static_cast<int>(i);
  }
  return -1;
}

std::string node_id(std::string_view cluster, std::string_view node) {
  std::string text = "pindrel-node ";
  text.append(cluster).append(" ").append(node);
  const XXH128_hash_t wide = XXH3_128bits(text.data(), text.size());
  const uint64_t narrow = XXH3_64bits(text.data(), text.size());
  // 16 + 16 + 8 hex digits and the terminating NUL.
  char hex[41];
  std::snprintf(
      hex, sizeof hex, "%016llx%016llx%08llx", static_cast<unsigned long long>(wide.high64),
      static_cast<unsigned long long>(wide.low64), static_cast<unsigned long long>(narrow >> 32));
  return hex;
}

bool config_parse(std::string_view text, ClusterConfig* config, std::string* error) {
  ClusterConfig c;
  // These record that a setting was given. The values can't tell, since a file may spell out the
  // default, as "replicas 1" does.
  bool named = false, replicated = false, leased = false;
  size_t line_no = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_no;
    // The cut comes before the split into words, so a '#' in the middle of a word ends the line
    // too.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const std::vector<std::string_view> w = words_of(line);
    if (w.empty()) continue;
    const std::string key(w[0]);
    if (key == "cluster") {
      if (w.size() != 2 || !valid_name(w[1]))
        return fail("cluster takes one name of letters, digits, '.', '_' and '-'");
      if (named) return fail("cluster named twice");
      c.name = std::string(w[1]);
      named = true;
    } else if (key == "replicas") {
      uint64_t n;
      if (w.size() != 2 || !parse_number(w[1], 16384, &n) || n == 0)
        return fail("replicas takes a number from 1 to 16384");
      if (replicated) return fail("replicas given twice");
      c.replicas = static_cast<uint32_t>(n);
      replicated = true;
    } else if (key == "lease") {
      uint64_t n;
      if (w.size() != 2 || !parse_number(w[1], 3600, &n) || n == 0)
        return fail("lease takes a number of seconds from 1 to 3600");
      if (leased) return fail("lease given twice");
      c.lease_seconds = static_cast<uint32_t>(n);
      leased = true;
    } else if (key == "etcd") {
      if (w.size() < 2) return fail("etcd takes one or more endpoints, http://HOST:PORT");
      for (size_t i = 1; i < w.size(); ++i) {
        std::string host, why;
        int port;
        // The scheme is tested first: without it parse_address() never runs, `why` stays empty and
        // the message ends without a reason.
        if (!w[i].starts_with("http://") || !parse_address(w[i].substr(7), &host, &port, &why))
          return fail("etcd endpoint '" + std::string(w[i]) + "' is not http://HOST:PORT" +
                      (why.empty() || !w[i].starts_with("http://") ? "" : ": " + why));
        c.etcd.emplace_back(w[i]);
      }
    } else if (key == "node") {
      if (w.size() != 3 && !(w.size() == 5 && w[3] == "zone"))
        return fail("node takes NAME HOST:PORT, and optionally zone ZONE");
      NodeConfig n;
      if (!valid_name(w[1]))
        return fail("node name '" + std::string(w[1]) +
                    "' is not 1 to 64 letters, digits, '.', '_' and '-'");
      n.name = std::string(w[1]);
      std::string why;
      if (!parse_address(w[2], &n.host, &n.port, &why)) return fail("node " + n.name + ": " + why);
      if (w.size() == 5) {
        if (!valid_name(w[4])) return fail("node " + n.name + ": a bad zone name");
        n.zone = std::string(w[4]);
      }
      // Each node is compared with all before it; the limit of 1000 nodes below bounds that work.
      for (const NodeConfig& o : c.nodes) {
        if (o.name == n.name) return fail("node " + n.name + " named twice");
        if (o.address() == n.address())
          return fail("nodes " + o.name + " and " + n.name + " share " + n.address());
      }
      if (c.nodes.size() >= 1000) return fail("more than 1000 nodes");
      c.nodes.push_back(std::move(n));
    } else {
      return fail("unknown setting '" + key + "'");
    }
  }
  if (c.nodes.empty()) {
    *error = "no node: a cluster file names each node as node NAME HOST:PORT";
    return false;
  }
  // Ids wait for the end of the text because the cluster line, which goes into the hash, may come
  // after the node lines.
  for (NodeConfig& n : c.nodes) n.id = node_id(c.name, n.name);
  *config = std::move(c);
  return true;
}

}  // namespace pindrel::cluster
