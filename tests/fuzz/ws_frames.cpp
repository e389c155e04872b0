// Properties of the WebSocket frame decoder that hold for every input: the stream it makes, its
// answers and where it ends do not depend on how the bytes are cut into reads, and its offsets
// stay inside what was read.
#include "net/ws_frames.h"
#include "tests/fuzz/checks.h"

#include <cstring>
#include <string>
#include <vector>

namespace fuzzcheck {

namespace {

struct Outcome {
  std::string stream, replies, close;
  net::WsReader::End end = net::WsReader::End::None;
  const char* error = nullptr;
  const char* fault = nullptr;
};

// Feeds the input in reads of cut bytes; the decoded bytes are taken from the front after each.
Outcome decodeInCuts(const std::uint8_t* data, std::size_t size, std::size_t cut) {
  Outcome o;
  net::WsReader r;
  std::vector<std::uint8_t> buf(size + 1);
  std::uint32_t dataEnd = 0, rawEnd = 0;
  for (std::size_t pos = 0; pos < size;) {
    const std::size_t n = std::min(cut, size - pos);
    std::memcpy(buf.data() + rawEnd, data + pos, n);
    rawEnd += static_cast<std::uint32_t>(n);
    pos += n;
    const std::uint32_t before = rawEnd;
    const std::size_t got = r.Decode(buf.data(), dataEnd, rawEnd, o.replies);
    if (dataEnd > rawEnd || rawEnd > before || got != dataEnd) {
      o.fault = "offsets out of order";
      return o;
    }
    o.stream.append(reinterpret_cast<const char*>(buf.data()), dataEnd);
    std::memmove(buf.data(), buf.data() + dataEnd, rawEnd - dataEnd);
    rawEnd -= dataEnd;
    dataEnd = 0;
    if (r.ended() != net::WsReader::End::None && rawEnd != 0) {
      o.fault = "bytes kept after the end of the stream";
      return o;
    }
  }
  o.end = r.ended();
  o.error = r.error();
  o.close = std::string(r.closeAnswer());
  return o;
}

}  // namespace

const char* WsFrames(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return nullptr;
  const Outcome whole = decodeInCuts(data, size, size ? size : 1);
  if (whole.fault) return whole.fault;
  if (whole.stream.size() > size) return "more payload than input";
  if ((whole.end == net::WsReader::End::None) != whole.close.empty()) return "close answer without an end, or none";
  const bool breach = whole.end == net::WsReader::End::Error || whole.end == net::WsReader::End::Unmasked;
  if (breach != (whole.error != nullptr)) return "breach without its text, or a text without a breach";
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{14}}) {
    const Outcome part = decodeInCuts(data, size, cut);
    if (part.fault) return part.fault;
    if (part.stream != whole.stream) return "stream depends on the cut";
    if (part.replies != whole.replies) return "answers depend on the cut";
    if (part.end != whole.end || part.close != whole.close) return "end depends on the cut";
  }
  return nullptr;
}

}  // namespace fuzzcheck
