// What both load generators (serve/loadgen.cc, cluster/loadgen.cc) share:
// the connection to the server they load, their random numbers and the keys
// they ask, as pindrel-serve-data writes them ("key:%012d").
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

// Says "PROGRAM: why" on standard error and exits with status 1.
[[noreturn]] inline void die_as(const char* program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  std::exit(1);
}

// A TCP connection to 127.0.0.1:port with Nagle's delay off, so that each
// request goes out as it is written; the program ends with a message when
// none can be had.
inline int connect_loopback(const char* program, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die_as(program, std::string("unable to make a socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die_as(program,
           "unable to connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

// xorshift64: cheap, and the same draws on every run for a seed.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Appends key k as a bulk string of a request.
inline void append_key(std::string& out, uint64_t k) {
  char key[32];
  std::snprintf(key, sizeof key, "key:%012llu", static_cast<unsigned long long>(k));
  out += "$16\r\n";
  out.append(key, 16);
  out += "\r\n";
}

}  // namespace bench
