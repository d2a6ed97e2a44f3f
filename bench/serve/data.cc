// pindrel-serve-data FORM RECORDS VALUEBYTES [VERSION]: the data of the
// server benchmarks on standard output. Key i is "key:%012d" (16 bytes, the
// keys redis-benchmark -r asks), its value "vNNNN:" (NNNN the VERSION,
// default 1) and filler to VALUEBYTES. FORM "records" writes pindrel's record
// syntax; "resp" writes SET requests for `redis-cli --pipe`.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (std::strcmp(argv[1], "records") && std::strcmp(argv[1], "resp"))) {
    std::fprintf(stderr, "usage: pindrel-serve-data records|resp RECORDS VALUEBYTES [VERSION]\n");
    return 1;
  }
  const bool resp = std::strcmp(argv[1], "resp") == 0;
  const unsigned long long n = std::strtoull(argv[2], nullptr, 10);
  const size_t bytes = std::strtoull(argv[3], nullptr, 10);
  const unsigned version = argc == 5 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
  if (bytes < 6) {
    std::fprintf(stderr, "pindrel-serve-data: VALUEBYTES must be 6 or more\n");
    return 1;
  }
  std::string out;
  out.reserve(1 << 20);
  char key[32], head[16];
  std::snprintf(head, sizeof head, "v%04u:", version % 10000);
  std::string value = head;
  for (size_t i = value.size(); i < bytes; ++i) value += static_cast<char>('a' + i % 26);
  for (unsigned long long i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "key:%012llu", i);
    if (resp) {
      out += "*3\r\n$3\r\nSET\r\n$16\r\n";
      out.append(key, 16);
      out += "\r\n$";
      out += std::to_string(bytes);
      out += "\r\n";
      out += value;
      out += "\r\n";
    } else {
      out += "+16,";
      out += std::to_string(bytes);
      out += ':';
      out.append(key, 16);
      out += "->";
      out += value;
      out += '\n';
    }
    if (out.size() > (1 << 20) - 256) {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 111;
      out.clear();
    }
  }
  if (!resp) out += "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return 111;
  return 0;
}
