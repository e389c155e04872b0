// The kinds of connection errors that callers act on.
#pragma once

#include <system_error>
#include <type_traits>

namespace net {

enum class Errc {
  eof = 1,   // the peer ended the stream ("EOF")
  timeout,   // the read deadline passed ("i/o timeout")
  closed,    // the connection was closed here ("use of closed network connection")
  tooLarge,  // a packet announced a size above the connection's maximum packet size
};

const std::error_category& errorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

}  // namespace net

template <>
struct std::is_error_code_enum<net::Errc> : std::true_type {};
