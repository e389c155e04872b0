// WebSocket framing (RFC 6455) after the upgrade, without I/O: the frames a client sends are
// decoded in place inside the connection's read buffer, and the frames the server sends are a
// header written before each packet.
//
// Reading. The read buffer holds, in order, MQTT bytes already unframed and raw bytes not yet
// decoded. Decode walks the raw bytes: the payload of each data frame (binary, text or a
// continuation) is unmasked and moved down to the end of the MQTT bytes, so the packet decoder
// sees one continuous stream whatever the cut into frames; frame headers and control frames
// are taken out. A frame header, or a control frame, that has not fully arrived stays as raw
// bytes until the next read. Nothing else is held: a data frame's payload streams through,
// however long the frame announces, and the MQTT packet size limit bounds what is kept.
//
// Control frames: a ping is answered with a pong carrying its data, a pong is ignored, and a
// close ends the stream (end of input); its answer, a close frame carrying its status code, is
// sent when the connection closes, after the answers to the packets before it. A frame the
// client did not mask ends the stream the same way, answered with close code 1002. Any other breach of the framing rules (reserved bits, an unknown opcode, a
// control frame that is fragmented or longer than 125 bytes, a continuation outside a
// fragmented message or a new message inside one, a length not in its shortest form or above
// 2^63) ends the stream with an error, answered with close code 1002.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace net {

// Largest header of a server frame: two bytes and an eight-byte length.
inline constexpr std::size_t kWsMaxHeader = 10;

// Writes the header of an unmasked, final binary frame of n payload bytes into out; returns
// its length (2, 4 or 10).
std::size_t WsBinaryHeader(std::size_t n, std::uint8_t* out);

class WsReader {
 public:
  enum class End : std::uint8_t {
    None,      // the stream goes on
    Closed,    // the client sent a close frame: end of input
    Unmasked,  // the client sent an unmasked frame: end of input
    Error,     // another breach of the framing rules: error() says which
  };

  // Decodes the raw bytes buf[dataEnd, rawEnd): data payloads are moved to dataEnd (which
  // advances); what remains undecoded is moved to follow them (rawEnd is set to its end).
  // Pongs to send are appended to reply. Returns the count of
  // payload bytes added. Once the stream has ended, nothing more is decoded.
  std::size_t Decode(std::uint8_t* buf, std::uint32_t& dataEnd, std::uint32_t& rawEnd, std::string& reply);

  End ended() const { return end_; }
  // The breach that ended the stream (End::Error), as the read error's text.
  const char* error() const { return error_; }
  // Once the stream has ended: the close frame to send as the connection's last bytes.
  std::string_view closeAnswer() const { return {reinterpret_cast<const char*>(close_), closeLen_}; }

 private:
  // Ends the stream for a breach of the rules: the answer is close code 1002.
  void fail(End how, const char* why);
  void setClose(const std::uint8_t* code, std::size_t n);

  std::uint64_t left_ = 0;  // payload bytes still to come in the current data frame
  std::uint8_t mask_[4] = {0, 0, 0, 0};
  std::uint8_t maskPos_ = 0;  // where the mask key stands for the next payload byte
  bool inMessage_ = false;    // a fragmented data message is open (its last frame had no FIN)
  End end_ = End::None;
  std::uint8_t closeLen_ = 0;
  std::uint8_t close_[4] = {0, 0, 0, 0};
  const char* error_ = nullptr;
};

}  // namespace net
