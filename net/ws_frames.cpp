// WebSocket frames decoded in place and server frame headers (see ws_frames.h).
#include "net/ws_frames.h"

#include <algorithm>
#include <cstring>

namespace net {

namespace {

enum Opcode : std::uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

constexpr std::uint16_t kProtocolError = 1002;

// Unmasks n bytes from src to dst (dst <= src: the copy runs forward, so the ranges may
// overlap), the key standing at pos for the first byte. Returns the key's position after them.
std::uint8_t unmask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4],
                    std::uint8_t pos) {
  // The key is rotated to start at pos and repeated to eight bytes, so whole words can be unmasked
  // at once: pos = 3 gives key bytes 3, 0, 1, 2, 3, 0, 1, 2. Since 8 is a multiple of 4, the same
  // word fits each step of the loop.
  std::uint8_t rot[8];
  for (int i = 0; i < 8; ++i) rot[i] = key[(pos + i) & 3];
  std::uint64_t k;
  std::memcpy(&k, rot, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);  // read whole before writing: dst + i + 8 may reach into src + i
    w ^= k;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ rot[i & 7];
  return static_cast<std::uint8_t>((pos + n) & 3);
}

// Close codes a peer may send (RFC 6455 section 7.4).
bool validCloseCode(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

// n must be at most 125: it is written as the seven-bit length, with the mask bit clear as in a
// server frame. A pong with two bytes of data starts with 0x8A 0x02.
void appendControl(std::string& out, std::uint8_t opcode, const std::uint8_t* data, std::size_t n) {
  out.push_back(static_cast<char>(0x80 | opcode));
  out.push_back(static_cast<char>(n));
  out.append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

// The shortest length form is chosen: 125 fits the second byte, 300 is written as 126, 0x01, 0x2C,
// and 65536 needs 127 and eight bytes, high byte first. out must have room for kWsMaxHeader bytes.
std::size_t WsBinaryHeader(std::size_t n, std::uint8_t* out) {
  out[0] = 0x80 | kBinary;
  if (n < 126) {
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  if (n <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
  return 10;
}

// close_ has four bytes, two of them header, so n must not exceed 2; with n = 0 the frame is just
// 0x88 0x00.
void WsReader::setClose(const std::uint8_t* code, std::size_t n) {
  close_[0] = 0x80 | kClose;
  close_[1] = static_cast<std::uint8_t>(n);
  std::memcpy(close_ + 2, code, n);
  closeLen_ = static_cast<std::uint8_t>(2 + n);
}

// why is kept as a pointer and not copied, so it must outlive the reader, as the literals passed
// by Decode do.
void WsReader::fail(End how, const char* why) {
  end_ = how;
  error_ = why;
  const std::uint8_t code[2] = {kProtocolError >> 8, kProtocolError & 0xFF};
  setClose(code, 2);
}

std::size_t WsReader::Decode(std::uint8_t* buf, std::uint32_t& dataEnd, std::uint32_t& rawEnd, std::string& reply) {
  // out is where the next payload byte goes and in is the next raw byte to look at. Removed
  // headers and control frames only widen the gap, so out never passes in, which unmask needs for
  // its forward copy.
  std::uint32_t in = dataEnd, out = dataEnd;
  std::size_t produced = 0;
  while (in < rawEnd && end_ == End::None) {
    const std::uint32_t avail = rawEnd - in;
    // left_, mask_ and maskPos_ survive between calls, so a payload cut by the end of a read
    // resumes here with the right key byte.
    if (left_ > 0) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left_, avail));
      maskPos_ = unmask(buf + out, buf + in, n, mask_, maskPos_);
      in += n;
      out += n;
      left_ -= n;
      produced += n;
      continue;
    }
    // Two bytes are enough for the checks that follow, so a breach they show ends the stream
    // before the rest of the header arrives.
    if (avail < 2) break;
    const std::uint8_t b0 = buf[in], b1 = buf[in + 1];
    const bool fin = b0 & 0x80;
    const std::uint8_t op = b0 & 0x0F;
    const std::uint8_t len7 = b1 & 0x7F;
    if (!(b1 & 0x80)) {
      fail(End::Unmasked, "websocket: unmasked frame from the client");
      break;
    }
    if (b0 & 0x70) {
      fail(End::Error, "websocket: reserved bits set in a frame");
      break;
    }
    const bool control = op & 0x8;
    if (control) {
      if (op != kClose && op != kPing && op != kPong) {
        fail(End::Error, "websocket: unknown control opcode");
        break;
      }
      if (!fin) {
        fail(End::Error, "websocket: fragmented control frame");
        break;
      }
      if (len7 > 125) {
        fail(End::Error, "websocket: control frame longer than 125 bytes");
        break;
      }
    } else {
      if (op != kContinuation && op != kText && op != kBinary) {
        fail(End::Error, "websocket: unknown data opcode");
        break;
      }
      if (op == kContinuation && !inMessage_) {
        fail(End::Error, "websocket: continuation frame outside a fragmented message");
        break;
      }
      if (op != kContinuation && inMessage_) {
        fail(End::Error, "websocket: new data frame inside a fragmented message");
        break;
      }
    }
    const std::uint32_t lenBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::uint32_t hlen = 2 + lenBytes + 4;
    if (avail < hlen) break;
    std::uint64_t len = len7;
    if (lenBytes) {
      len = 0;
      for (std::uint32_t i = 0; i < lenBytes; ++i) len = (len << 8) | buf[in + 2 + i];
      if ((len7 == 126 && len < 126) || (len7 == 127 && len <= 0xFFFF)) {
        fail(End::Error, "websocket: frame length not in its shortest form");
        break;
      }
      if (len >> 63) {
        fail(End::Error, "websocket: frame length above 2^63");
        break;
      }
    }
    const std::uint8_t* key = buf + in + 2 + lenBytes;
    if (!control) {
      // The key is copied because the payload may continue in a later call, when its header is
      // gone from the buffer. Control frames do not come through here, so one that arrives between
      // two fragments leaves inMessage_ as it was.
      std::memcpy(mask_, key, 4);
      maskPos_ = 0;
      left_ = len;
      inMessage_ = !fin;
      in += hlen;
      continue;
    }
    // A control frame is decoded once it is whole (at most 131 bytes).
    if (avail < hlen + len) break;
    std::uint8_t data[125];
    unmask(data, buf + in + hlen, static_cast<std::size_t>(len), key, 0);
    in += hlen + static_cast<std::uint32_t>(len);
    if (op == kPing) {
      appendControl(reply, kPong, data, static_cast<std::size_t>(len));
    } else if (op == kClose) {
      if (len == 1) {
        fail(End::Error, "websocket: close frame with a one-byte payload");
        break;
      }
      if (len >= 2 && !validCloseCode(static_cast<std::uint16_t>(data[0] << 8 | data[1]))) {
        fail(End::Error, "websocket: invalid close code");
        break;
      }
      // The answer carries the client's status code (none when it sent none).
      setClose(data, len >= 2 ? 2 : 0);
      end_ = End::Closed;
    }
  }
  if (end_ != End::None) {
    rawEnd = out;  // nothing after the end of the stream is read
  } else {
    // With dataEnd = 10, rawEnd = 20 and a 9-byte frame (6 header, 3 payload), the loop leaves out
    // = 13 and in = 19; the one raw byte left moves to 13 and rawEnd becomes 14.
    const std::uint32_t rest = rawEnd - in;
    if (rest && in != out) std::memmove(buf + out, buf + in, rest);
    rawEnd = out + rest;
  }
  dataEnd = out;
  return produced;
}

}  // namespace net
