// The exit statuses of every pindrel tool.
#pragma once

namespace pindrel {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 1;     // a usage error, or input that breaks its syntax
inline constexpr int EXIT_NO = 100;      // the key is absent, or the file is damaged
inline constexpr int EXIT_SYSTEM = 111;  // a system error: the reason follows the message

}  // namespace pindrel
