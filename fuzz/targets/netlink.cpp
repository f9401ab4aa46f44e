// Kernel replies to the routing backend. First byte even: the rest is one
// received datagram, walked as the socket walks it, and every route message in
// it is turned into rows. Odd: the rest is the payload of one route message.
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/linux/route_linux_rows.h"
#include "platform/linux/rtnetlink_linux.h"

namespace veltvpn::fuzz {
namespace {

namespace rtnl = platform::rtnl;

// The sequence and port the seeds' headers carry.
constexpr std::uint32_t kSequence = 1;
constexpr std::uint32_t kPortId = 0x1234;

void Rows(const rtnl::Message& message, bool lookupReply) {
  std::vector<platform::ForwardRow> rows;
  platform::RowsFromMessage(message, lookupReply, rows);
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  const std::string rest = input.Rest();
  // A buffer of exactly the input's size lets the sanitizer see any read past it.
  const std::vector<std::uint8_t> bytes(rest.begin(), rest.end());
  const bool lookupReply = (mode & 2U) != 0;
  if ((mode & 1U) != 0) {
    rtnl::Message message;
    message.type = RTM_NEWROUTE;
    message.payload = bytes;
    Rows(message, lookupReply);
    return 0;
  }
  bool interrupted = false;
  bool done = false;
  std::vector<rtnl::Message> replies;
  rtnl::ReadReplyDatagram(bytes.data(), bytes.size(), kSequence, kPortId, interrupted, done,
                          replies);
  for (const rtnl::Message& message : replies) {
    Require(message.payload.size() + 16 <= bytes.size(), "a message lies inside the datagram");
    Rows(message, lookupReply);
  }
  for (const auto& a : rtnl::ParseAttributes(bytes.data(), bytes.size())) {
    Require(a.data >= bytes.data() && a.data + a.size <= bytes.data() + bytes.size(),
            "attributes lie inside the buffer");
  }
  if (bytes.size() >= sizeof(int)) {
    int error = 0;
    std::memcpy(&error, bytes.data(), sizeof(error));
    rtnl::MapAckError(error);
  }
  return 0;
}

const bool kRegistered = RegisterTarget("netlink", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
