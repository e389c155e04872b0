// The WebSocket frame decoder in memory: payloads unmasked in place whatever the cut into reads,
// control frames taken out and answered, the end of the stream and the breaches; and the server
// frame header's three length forms.
#include "net/ws_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A client frame, masked with a fixed key unless mask is false.
Bytes frame(std::uint8_t first, const std::string& payload, bool mask = true) {
  // The first byte goes in as given, so a caller can also build frames that break the protocol,
  // such as 0xC2 with a reserved bit set.
  Bytes f{first};
  const std::size_t n = payload.size();
  const std::uint8_t m = mask ? 0x80 : 0;
  // A length up to 125 sits in the second byte itself, 126 announces two big-endian bytes and 127
  // eight. A masked payload of 300 bytes gives 0xFE 0x01 0x2C.
  if (n < 126) {
    f.push_back(m | static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(m | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(m | 127);
    // Widened to 64 bits first, because a shift by 56 is undefined on a 32-bit size_t.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (mask) f.insert(f.end(), key, key + 4);
  // The key index restarts at 0 with each frame and wraps every four bytes: 'h' (0x68) as first
  // byte becomes 0x68 ^ 0x37 = 0x5F.
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(payload[i]) ^ (mask ? key[i & 3] : 0));
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds the bytes in reads of the given sizes (cycled), as Connection does: raw bytes are
// appended after what is undecoded, and the decoded stream is taken from the front.
struct Feed {
  WsReader r;
  std::string stream, replies;

  // cuts must not be empty, since its size is a divisor, and needs a nonzero entry, or pos would
  // never reach the end.
  void run(const Bytes& in, const std::vector<std::size_t>& cuts) {
    std::vector<std::uint8_t> buf(in.size() + 256);
    std::uint32_t dataEnd = 0, rawEnd = 0;
    std::size_t pos = 0, k = 0;
    while (pos < in.size()) {
      const std::size_t n = std::min(cuts[k++ % cuts.size()], in.size() - pos);
      std::memcpy(buf.data() + rawEnd, in.data() + pos, n);
      rawEnd += static_cast<std::uint32_t>(n);
      pos += n;
      // Bytes before dataEnd are decoded, those from dataEnd to rawEnd still raw. Both offsets are
      // passed as variables because Decode moves them.
      const std::size_t got = r.Decode(buf.data(), dataEnd, rawEnd, replies);
      // A fatal assertion returns from run only; the calling test goes on with its own checks.
      ASSERT_EQ(got, dataEnd);  // every decoded byte is new: the front was taken last time
      stream.append(reinterpret_cast<const char*>(buf.data()), dataEnd);
      // The consumer took every decoded byte: the raw rest moves to the front.
      std::memmove(buf.data(), buf.data() + dataEnd, rawEnd - dataEnd);
      // rawEnd has to drop by the old dataEnd, so this comes before dataEnd is cleared.
      rawEnd -= dataEnd;
      dataEnd = 0;
    }
  }
};

TEST(WsFrames, PayloadsOfFragmentsAndControlFramesBetweenAreOneStreamWhateverTheCut) {
  std::string big(70000, '\0');
  // The low byte of i * 7 repeats only after 256 positions, so a payload shifted by fewer bytes
  // does not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // 0x02 opens a message without the final bit, 0x00 continues it and 0x80 ends it, with a ping
  // and a pong in between. The 70000-byte payload needs the eight-byte length, the 300-byte one
  // the two-byte length.
  const Bytes in = cat({frame(0x82, "hello "), frame(0x02, "frag"), frame(0x89, "ping-data"), frame(0x00, "men"),
                        frame(0x8A, "pong"), frame(0x80, "ted "), frame(0x81, "text "), frame(0x82, big),
                        frame(0x82, std::string(300, 'x')), frame(0x82, "")});
  const std::string want = "hello fragmented text " + big + std::string(300, 'x');
  // Cuts of 1 split every header and key, while 1 << 20 exceeds the whole input and delivers it in
  // one read.
  for (std::vector<std::size_t> cuts : {std::vector<std::size_t>{1}, {2, 3}, {7}, {13, 1}, {4096}, {1u << 20}}) {
    Feed f;
    f.run(in, cuts);
    EXPECT_EQ(f.stream.size(), want.size());
    EXPECT_TRUE(f.stream == want) << "cuts of " << cuts[0];
    // Only the ping is answered: 0x8A, length 9 and its payload unmasked, 11 bytes in all. The
    // client's pong adds nothing.
    EXPECT_EQ(f.replies, std::string("\x8a\x09ping-data", 11));
    EXPECT_EQ(f.r.ended(), WsReader::End::None);
  }
}

TEST(WsFrames, CloseEndsTheStreamAndIsAnsweredWithItsCode) {
  Feed f;
  // One read of up to 1000 bytes holds all three frames, so "after" is already in the buffer when
  // the close is decoded and must still be left out.
  f.run(cat({frame(0x82, "ab"), frame(0x88, std::string("\x03\xe8", 2) + "bye"), frame(0x82, "after")}), {1000});
  EXPECT_EQ(f.stream, "ab");
  EXPECT_EQ(f.r.ended(), WsReader::End::Closed);
  // The answer repeats the code 0x03E8 (1000) but not the reason "bye", hence length 2.
  EXPECT_EQ(f.r.closeAnswer(), std::string_view("\x88\x02\x03\xe8", 4));

  Feed empty;
  empty.run(frame(0x88, ""), {3});
  EXPECT_EQ(empty.r.ended(), WsReader::End::Closed);
  EXPECT_EQ(empty.r.closeAnswer(), std::string_view("\x88\x00", 2));
}

TEST(WsFrames, BreachesEndTheStreamWithCode1002) {
  // 0xFF is the mask bit with 127, and the leading 0x80 sets the top bit of the eight-byte length.
  // The explicit count of 10 keeps the zero bytes, which would otherwise end the string.
  const std::string len64(std::string("\x82\xff\x80\0\0\0\0\0\0\0", 10) + "kkkk");
  struct Case {
    Bytes in;
    WsReader::End end;
    const char* error;
  } cases[] = {
      {frame(0x82, "x", false), WsReader::End::Unmasked, "websocket: unmasked frame from the client"},
      {frame(0xC2, "x"), WsReader::End::Error, "websocket: reserved bits set in a frame"},
      {frame(0x83, "x"), WsReader::End::Error, "websocket: unknown data opcode"},
      {frame(0x8B, ""), WsReader::End::Error, "websocket: unknown control opcode"},
      {frame(0x09, "x"), WsReader::End::Error, "websocket: fragmented control frame"},
      {frame(0x89, std::string(126, 'p')), WsReader::End::Error, "websocket: control frame longer than 125 bytes"},
      {frame(0x80, "x"), WsReader::End::Error, "websocket: continuation frame outside a fragmented message"},
      {cat({frame(0x02, ""), frame(0x82, "y")}), WsReader::End::Error,
       "websocket: new data frame inside a fragmented message"},
      {Bytes{0x82, 0xfe, 0x00, 0x05, 1, 2, 3, 4, 0, 0, 0, 0, 0}, WsReader::End::Error,
       "websocket: frame length not in its shortest form"},
      {Bytes(len64.begin(), len64.end()), WsReader::End::Error, "websocket: frame length above 2^63"},
      {frame(0x88, "\x03"), WsReader::End::Error, "websocket: close frame with a one-byte payload"},
      {frame(0x88, std::string("\x03\xed", 2)), WsReader::End::Error, "websocket: invalid close code"},
  };
  for (const Case& c : cases) {
    Feed f;
    // The "ok" frame takes 8 bytes, so with reads of 5 the second read ends two bytes into the
    // next frame. Later reads still call Decode after the breach, and these must add nothing to
    // the stream.
    f.run(cat({frame(0x82, "ok"), c.in, frame(0x82, "never")}), {5});
    EXPECT_EQ(f.stream, "ok") << c.error;
    EXPECT_EQ(f.r.ended(), c.end) << c.error;
    EXPECT_STREQ(f.r.error(), c.error);
    // 0x03EA is 1002. It is also the answer to the bad close frame, whose own code 0x03ED is not
    // echoed.
    EXPECT_EQ(f.r.closeAnswer(), std::string_view("\x88\x02\x03\xea", 4)) << c.error;
  }
}

TEST(WsFrames, AnIncompleteHeaderOrControlFrameWaitsForMoreBytes) {
  WsReader r;
  const Bytes ping = frame(0x89, "abc");
  std::vector<std::uint8_t> buf(64);
  // The ping has 2 header bytes, 4 key bytes and 3 of payload, so 5 bytes stop one short of the
  // full key.
  std::memcpy(buf.data(), ping.data(), 5);
  std::uint32_t dataEnd = 0, rawEnd = 5;
  std::string reply;
  EXPECT_EQ(r.Decode(buf.data(), dataEnd, rawEnd, reply), 0u);
  EXPECT_EQ(rawEnd, 5u);
  EXPECT_TRUE(reply.empty());
  std::memcpy(buf.data() + 5, ping.data() + 5, ping.size() - 5);
  rawEnd = static_cast<std::uint32_t>(ping.size());
  r.Decode(buf.data(), dataEnd, rawEnd, reply);
  // The ping is cut out of the buffer once answered, so no raw bytes remain.
  EXPECT_EQ(rawEnd, 0u);
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // \x03.
  EXPECT_EQ(reply, std::string("\x8a\x03"
                               "abc"));
}

TEST(WsFrames, ServerHeaderUsesTheShortestLengthForm) {
  struct Case {
    std::size_t n;
    std::string head;
  } cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\0\0\0\0\0\x01\0\0", 10)},
  };
  // The sizes lie on both sides of each switch of form: 125 and 126, 65535 and 65536. The second
  // byte has no mask bit, so 125 is plain 0x7D.
  for (const Case& c : cases) {
    std::uint8_t out[kWsMaxHeader];
    const std::size_t len = WsBinaryHeader(c.n, out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), len), c.head) << c.n;
  }
}

}  // namespace
}  // namespace net
