// Malformed kernel replies: the netlink walks must stay inside what was received.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/route_linux_rows.h"
#include "platform/linux/rtnetlink_linux.h"

namespace veltvpn::platform {
namespace {

// Sequence number and port that ReadReplyDatagram is told to expect; Datagram stamps the port on
// every message, and Msg takes the sequence number as its default.
constexpr std::uint32_t kSeq = 9;
constexpr std::uint32_t kPort = 4242;

// Grown by resize and copy: GCC 12's overflow check misreads vector inserts here.
void AppendBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + size);
  if (size != 0) {
    std::memcpy(out.data() + at, data, size);
  }
}

void AppendBytes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  AppendBytes(out, bytes.data(), bytes.size());
}

// Copies the object's bytes in host order, as netlink uses; T must be trivially copyable.
template <class T>
void Append(std::vector<std::uint8_t>& out, const T& value) {
  AppendBytes(out, &value, sizeof(T));
}

// One netlink message; declaredLength 0 means header plus payload. The message is
// padded to 4 bytes unless it is the last of the datagram.
struct Msg {
  // The cases below fill these members by position, so their order must not change.
  std::uint16_t type = RTM_NEWROUTE;
  std::vector<std::uint8_t> payload;
  std::uint32_t seq = kSeq;
  std::uint32_t declaredLength = 0;
};

std::vector<std::uint8_t> Datagram(const std::vector<Msg>& messages) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Msg& m = messages[i];
    nlmsghdr h{};
    // A header of 16 bytes and a payload of 2 give 18; the length excludes padding, as netlink
    // requires. A non-zero declared length is written unchecked, which is how the malformed cases
    // are built.
    h.nlmsg_len = m.declaredLength != 0
                      ? m.declaredLength
                      : static_cast<std::uint32_t>(sizeof(nlmsghdr) + m.payload.size());
    h.nlmsg_type = m.type;
    h.nlmsg_seq = m.seq;
    h.nlmsg_pid = kPort;
    Append(out, h);
    AppendBytes(out, m.payload);
    if (i + 1 < messages.size()) {
      // Rounds up to the next multiple of 4, so that the next header starts aligned: 19 bytes
      // become 20, and 20 stay 20.
      out.resize((out.size() + 3u) & ~std::size_t{3}, 0);
    }
  }
  return out;
}

// Stands for the error field at the start of an NLMSG_ERROR or NLMSG_DONE payload; the request
// header that a kernel error would echo after it is left out.
std::vector<std::uint8_t> IntPayload(int value) {
  std::vector<std::uint8_t> out;
  Append(out, value);
  return out;
}

struct DatagramCase {
  std::string name;
  std::vector<Msg> messages;
  // The remaining members are the expected results: whether the reply has ended, the status
  // returned, and how many messages were collected.
  bool done;
  std::uint32_t status;
  std::size_t replies;
};

TEST(NetlinkReplyDatagram, EndsRepliesAndStaysInsideTheBuffer) {
  // -INT_MIN does not fit in an int, so finding errno by negation would overflow; that case and a
  // positive code both expect status 31. A length of 64 in a 20-byte datagram, and one of 8 where
  // the header alone takes 16, expect 13 and end the reply. A message with sequence number kSeq -
  // 1 is skipped without ending it.
  const std::vector<DatagramCase> cases = {
      // 18 bytes: the final message lacks its padding.
      {"unpadded last message", {{RTM_NEWROUTE, {1, 2}}}, false, 0, 1},
      {"padded then unpadded", {{RTM_NEWROUTE, {1, 2, 3}}, {RTM_NEWROUTE, {1}}}, false, 0, 2},
      {"stale reply skipped", {{RTM_NEWROUTE, {1, 2, 3, 4}, kSeq - 1}}, false, 0, 0},
      {"ack", {{NLMSG_ERROR, IntPayload(0)}}, true, 0, 0},
      {"ack with ENOENT", {{NLMSG_ERROR, IntPayload(-ENOENT)}}, true, kErrorNotFound, 0},
      {"ack with INT_MIN", {{NLMSG_ERROR, IntPayload(INT_MIN)}}, true, 31, 0},
      {"ack with a positive code", {{NLMSG_ERROR, IntPayload(EEXIST)}}, true, 31, 0},
      {"dump end with INT_MIN", {{NLMSG_DONE, IntPayload(INT_MIN)}}, true, 31, 0},
      {"dump end after a route", {{RTM_NEWROUTE, {1}}, {NLMSG_DONE, IntPayload(0)}}, true, 0, 1},
      {"ack too short", {{NLMSG_ERROR, {0, 0}}}, true, 13, 0},
      {"length beyond the datagram", {{RTM_NEWROUTE, {1, 2, 3, 4}, kSeq, 64}}, true, 13, 0},
      {"length below a header", {{RTM_NEWROUTE, {1, 2, 3, 4}, kSeq, 8}}, true, 13, 0},
  };
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so a read past the end is a read past the allocation.
    const std::vector<std::uint8_t> built = Datagram(c.messages);
    const std::vector<std::uint8_t> bytes(built.begin(), built.end());
    bool interrupted = false;
    bool done = false;
    std::vector<rtnl::Message> replies;
    const std::uint32_t status = rtnl::ReadReplyDatagram(bytes.data(), bytes.size(), kSeq, kPort,
                                                         interrupted, done, replies);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(replies.size(), c.replies);
  }
}

// With declaredLength 0 the length is the real one, 4 bytes of header plus the data; another value
// lets the attribute claim a size of its own. No padding follows the data.
std::vector<std::uint8_t> Attribute(std::uint16_t type, const std::vector<std::uint8_t>& data,
                                    std::uint16_t declaredLength = 0) {
  rtattr a{};
  a.rta_len = declaredLength != 0 ? declaredLength
                                  : static_cast<std::uint16_t>(sizeof(rtattr) + data.size());
  a.rta_type = type;
  std::vector<std::uint8_t> out;
  Append(out, a);
  AppendBytes(out, data);
  return out;
}

// length is what the hop claims; it is independent of the 8 header bytes and the tail really
// appended.
std::vector<std::uint8_t> NextHop(int ifindex, std::uint16_t length,
                                  const std::vector<std::uint8_t>& tail) {
  rtnexthop hop{};
  hop.rtnh_len = length;
  hop.rtnh_ifindex = ifindex;
  std::vector<std::uint8_t> out;
  Append(out, hop);
  AppendBytes(out, tail);
  return out;
}

rtnl::Message RouteWithMultipath(const std::vector<std::uint8_t>& multipathData,
                                 std::uint16_t declaredLength) {
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_type = RTN_UNICAST;
  header.rtm_table = RT_TABLE_MAIN;
  rtnl::Message message;
  message.type = RTM_NEWROUTE;
  Append(message.payload, header);
  const std::vector<std::uint8_t> attribute =
      Attribute(RTA_MULTIPATH, multipathData, declaredLength);
  AppendBytes(message.payload, attribute);
  // An exact-size copy: a read past the payload is a read past the allocation.
  message.payload = std::vector<std::uint8_t>(message.payload.begin(), message.payload.end());
  return message;
}

TEST(NetlinkRouteRows, MultipathWalkStaysInsideTheAttribute) {
  // The first hop is a bare 8-byte header and the second is 8 + 8 = 16 bytes with its gateway
  // attribute, 24 bytes together.
  std::vector<std::uint8_t> twoHops = NextHop(3, 8, {});
  const std::vector<std::uint8_t> gateway = Attribute(RTA_GATEWAY, {10, 0, 0, 1});
  std::vector<std::uint8_t> second =
      NextHop(4, static_cast<std::uint16_t>(8 + gateway.size()), gateway);
  AppendBytes(twoHops, second);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint16_t declaredLength;
    std::vector<std::uint32_t> interfaces;
  };
  // In the short case the data is 8 + 3 = 11 bytes, and a hop of 10 rounds up to a step of 12. The
  // hop still counts, but the remaining length must not wrap below zero. In the last case 12 bytes
  // are present and 40 are claimed, so no row is expected.
  const std::vector<Case> cases = {
      {"two hops", twoHops, 0, {3, 4}},
      // An attribute of 15 bytes holding one hop of 10: the padded step passes its end.
      {"short last hop", NextHop(7, 10, {0, 0, 0}), 15, {7}},
      {"hop longer than the attribute", NextHop(7, 40, {0, 0, 0, 0}), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rtnl::Message message = RouteWithMultipath(c.data, c.declaredLength);
    std::vector<ForwardRow> rows;
    RowsFromMessage(message, false, rows);
    std::vector<std::uint32_t> interfaces;
    interfaces.reserve(rows.size());
    for (const ForwardRow& row : rows) {
      interfaces.push_back(row.interfaceIndex);
    }
    EXPECT_EQ(interfaces, c.interfaces);
  }
  // The gateway of the second hop is read from inside its own hop.
  std::vector<ForwardRow> rows;
  RowsFromMessage(RouteWithMultipath(twoHops, 0), false, rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].nextHop.octets, (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
}

}  // namespace
}  // namespace veltvpn::platform
