#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A minimal rtnetlink client for the routing backend: one NETLINK_ROUTE socket
// per operation, requests built by hand, replies read with a receive time-out
// and a byte budget so a misbehaving peer cannot stall or flood the caller.
namespace veltvpn::platform::rtnl {

// errno -> the Win32 code the core branches on.
std::uint32_t MapErrno(int err);

// One netlink message: its header fields and payload (after the 16-byte header).
struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::vector<std::uint8_t> payload;
};

// Builds one request: header, a fixed family struct and attributes.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags);
  void AppendFixed(const void* data, std::size_t size);
  void AddAttribute(std::uint16_t type, const void* data, std::size_t size);
  void AddU32(std::uint16_t type, std::uint32_t value) { AddAttribute(type, &value, 4); }
  std::uint16_t flags() const { return flags_; }
  // Finishes the header with the given sequence and returns the wire bytes.
  std::vector<std::uint8_t> Finish(std::uint32_t sequence, std::uint16_t extraFlags) const;

 private:
  std::uint16_t type_;
  std::uint16_t flags_;
  std::vector<std::uint8_t> body_;
};

// The status an acknowledgement or a dump end carries (a negated errno; 0 for none).
std::uint32_t MapAckError(int error);

// Walks one received datagram of the reply to request `sequence` from port `portId`.
// Messages are appended to replies; done is set once the reply has ended (acknowledgement,
// error, dump end or a malformed message), and the status is then returned.
std::uint32_t ReadReplyDatagram(const std::uint8_t* data, std::size_t size, std::uint32_t sequence,
                                std::uint32_t portId, bool& interrupted, bool& done,
                                std::vector<Message>& replies);

class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // 0 once the socket is open and bound.
  std::uint32_t status() const { return status_; }

  // Sends the request and gathers the replies: for a dump until its end, otherwise
  // until the kernel's acknowledgement (the request is sent with NLM_F_ACK).
  // 0, or the error of the acknowledgement or of the socket.
  std::uint32_t Transact(const Request& request, std::vector<Message>& replies);

 private:
  int fd_ = -1;
  std::uint32_t portId_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint32_t status_ = 0;
};

// Attributes of one payload, starting at offset (after the family struct).
struct Attribute {
  std::uint16_t type = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
std::vector<Attribute> ParseAttributes(const std::uint8_t* data, std::size_t size);

}  // namespace veltvpn::platform::rtnl
