/*
 * Talks rtnetlink to the kernel: it encodes a request, sends it and collects reply messages until
 * the reply ends. Request gathers the body in aligned pieces and Finish puts the header in front;
 * Socket::Transact sends those bytes and passes received datagrams to ReadReplyDatagram, which
 * picks out its own messages by sequence number and port id. Errors of system calls and of the
 * kernel both come out as Win32 codes through MapErrno. The family struct must be appended before
 * the attributes, and ParseAttributes expects to start just after it.
 */
#include "platform/linux/rtnetlink_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/route.h"

namespace veltvpn::platform::rtnl {
namespace {

constexpr std::size_t kHeaderSize = sizeof(nlmsghdr);
constexpr std::size_t kReceiveBufferSize = std::size_t{64} * 1024;
// A main table of a few hundred thousand routes still fits; anything beyond is refused.
constexpr std::size_t kMaxReplyBytes = std::size_t{64} * 1024 * 1024;
constexpr int kReceiveTimeoutSeconds = 3;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorTimeout = 1460;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidData = 13;

// Rounds up to netlink's four-byte alignment: 5 becomes 8, 8 stays 8.
constexpr std::size_t Align4(std::size_t n) { return (n + 3u) & ~std::size_t{3}; }

// Copies instead of casting, because a position in a byte buffer need not be aligned for T. The
// caller must have checked that sizeof(T) bytes are there.
template <class T>
T ReadAt(const std::uint8_t* data) {
  T value{};
  std::memcpy(&value, data, sizeof(T));
  return value;
}

}  // namespace

std::uint32_t MapErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EEXIST:
      return kErrorObjectAlreadyExists;
    case ESRCH:
    case ENOENT:
    case ENODEV:
      return kErrorNotFound;
    case EPERM:
    case EACCES:
      return 5;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENETUNREACH:
      return kErrorNetworkUnreachable;
    case EHOSTUNREACH:
      return 1232;
    case ENOMEM:
    case ENOBUFS:
      return kErrorNotEnoughMemory;
    // recvfrom reports EAGAIN when SO_RCVTIMEO runs out, hence the time-out code.
    case EAGAIN:
      return kErrorTimeout;
    default:
      return kErrorGenFailure;
  }
}

Request::Request(std::uint16_t type, std::uint16_t flags) : type_(type), flags_(flags) {}

// The zero padding puts whatever is appended next on a four-byte boundary, where the kernel looks
// for the first attribute.
void Request::AppendFixed(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  body_.insert(body_.end(), bytes, bytes + size);
  body_.resize(Align4(body_.size()), 0);
}

// rta_len counts the attribute header and the value but not the padding: a 5-byte value gets
// length 9 and takes up 12 bytes of the body. The field has 16 bits, which bounds the value's
// size.
void Request::AddAttribute(std::uint16_t type, const void* data, std::size_t size) {
  rtattr header{};
  header.rta_len = static_cast<unsigned short>(sizeof(rtattr) + size);
  header.rta_type = type;
  const auto* h = reinterpret_cast<const std::uint8_t*>(&header);
  body_.insert(body_.end(), h, h + sizeof(header));
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  body_.insert(body_.end(), bytes, bytes + size);
  body_.resize(Align4(body_.size()), 0);
}

std::vector<std::uint8_t> Request::Finish(std::uint32_t sequence, std::uint16_t extraFlags) const {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(kHeaderSize + body_.size());
  header.nlmsg_type = type_;
  header.nlmsg_flags = static_cast<std::uint16_t>(flags_ | extraFlags);
  header.nlmsg_seq = sequence;
  header.nlmsg_pid = 0;
  // Sized once and filled in place: growing a vector past its header trips GCC 12's
  // array-bounds check in release builds.
  std::vector<std::uint8_t> wire(kHeaderSize + body_.size());
  std::memcpy(wire.data(), &header, kHeaderSize);
  std::copy(body_.begin(), body_.end(), wire.begin() + static_cast<std::ptrdiff_t>(kHeaderSize));
  return wire;
}

// A failure is kept in status_ instead of thrown, and Transact then returns it without touching
// the socket. If a step after socket() fails, fd_ stays set so that the destructor still closes
// it.
Socket::Socket() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) {
    status_ = MapErrno(errno);
    return;
  }
  timeval timeout{};
  timeout.tv_sec = kReceiveTimeoutSeconds;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  socklen_t length = sizeof(local);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    status_ = MapErrno(errno);
    return;
  }
  // bind was given port id 0, which lets the kernel choose one, and getsockname wrote the choice
  // into local. Replies are matched against it.
  portId_ = local.nl_pid;
}

Socket::~Socket() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::uint32_t Socket::Transact(const Request& request, std::vector<Message>& replies) {
  replies.clear();
  if (status_ != 0) {
    return status_;
  }
  // NLM_F_DUMP is made of two bits, so both must be set; a plain non-zero test would take either
  // one for a dump. A dump ends with NLMSG_DONE by itself, while other requests need the
  // acknowledgement to have a definite end.
  const bool dump = (request.flags() & NLM_F_DUMP) == NLM_F_DUMP;
  const std::uint32_t sequence = ++sequence_;
  const std::vector<std::uint8_t> wire =
      request.Finish(sequence, dump ? std::uint16_t{0} : std::uint16_t{NLM_F_ACK});
  // Kept outside the receive loop because a dump can span many datagrams, and the flag may arrive
  // well before the end message.
  bool interrupted = false;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = ::sendto(fd_, wire.data(), wire.size(), 0,
                                reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  if (sent < 0) {
    return MapErrno(errno);
  }
  if (static_cast<std::size_t>(sent) != wire.size()) {
    return kErrorGenFailure;
  }

  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  std::size_t received = 0;
  // The time-out covers each wait, not the whole reply: a long dump may take more than three
  // seconds as long as datagrams keep coming.
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return MapErrno(errno);
    }
    // Counted before the sender is checked, so datagrams that are then dropped use up the budget
    // as well.
    received += static_cast<std::size_t>(n);
    if (received > kMaxReplyBytes) {
      return kErrorNotEnoughMemory;
    }
    if (from.nl_pid != 0) {
      continue;  // only the kernel speaks for the routing table
    }
    bool done = false;
    const std::uint32_t status = ReadReplyDatagram(buffer.data(), static_cast<std::size_t>(n),
                                                   sequence, portId_, interrupted, done, replies);
    // Until the reply has ended, the status carries no verdict and replies keeps growing. After an
    // error, replies may still hold messages gathered before it.
    if (done) {
      return status;
    }
  }
}

std::uint32_t MapAckError(int error) {
  if (error == 0) {
    return 0;
  }
  // A kernel error is a negated errno; anything else (INT_MIN cannot even be negated) is garbage.
  if (error > 0 || error == std::numeric_limits<int>::min()) {
    return kErrorGenFailure;
  }
  return MapErrno(-error);
}

std::uint32_t ReadReplyDatagram(const std::uint8_t* data, std::size_t total, std::uint32_t sequence,
                                std::uint32_t portId, bool& interrupted, bool& done,
                                std::vector<Message>& replies) {
  done = false;
  std::size_t offset = 0;
  // offset never passes total, so the unsigned subtraction cannot wrap. A tail shorter than a
  // header is ignored.
  while (total - offset >= kHeaderSize) {
    const auto header = ReadAt<nlmsghdr>(data + offset);
    // A length below the header size would make payloadSize wrap, and a length of 0 would keep the
    // loop in place.
    if (header.nlmsg_len < kHeaderSize || header.nlmsg_len > total - offset) {
      done = true;
      return kErrorInvalidData;
    }
    const std::uint8_t* payload = data + offset + kHeaderSize;
    const std::size_t payloadSize = header.nlmsg_len - kHeaderSize;
    // The last message of a datagram may lack its padding.
    offset = std::min(total, offset + Align4(header.nlmsg_len));
    if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
      interrupted = true;
    }
    if (header.nlmsg_seq != sequence || header.nlmsg_pid != portId) {
      continue;  // a stale reply of an earlier request
    }
    // This type also carries plain acknowledgements: error 0 means success, and either way the
    // reply is over.
    if (header.nlmsg_type == NLMSG_ERROR) {
      done = true;
      if (payloadSize < sizeof(int)) {
        return kErrorInvalidData;
      }
      return MapAckError(ReadAt<int>(payload));
    }
    if (header.nlmsg_type == NLMSG_DONE) {
      done = true;
      // The status of a dump end is optional here: a shorter payload counts as no error.
      if (payloadSize >= sizeof(int)) {
        const int error = ReadAt<int>(payload);
        if (error < 0) {
          return MapAckError(error);
        }
      }
      if (interrupted) {
        return kErrorTimeout;  // the table changed during the dump; the caller may retry
      }
      return 0;
    }
    if (header.nlmsg_type == NLMSG_NOOP || header.nlmsg_type == NLMSG_OVERRUN) {
      continue;
    }
    Message message;
    message.type = header.nlmsg_type;
    message.flags = header.nlmsg_flags;
    message.payload.assign(payload, payload + payloadSize);
    replies.push_back(std::move(message));
  }
  // The datagram is used up but the reply is not: done is still false, so Transact receives again.
  return 0;
}

// The data pointers refer into the caller's buffer, which must outlive the result. A malformed
// length ends the walk, and the attributes before it are kept.
std::vector<Attribute> ParseAttributes(const std::uint8_t* data, std::size_t size) {
  std::vector<Attribute> attributes;
  std::size_t offset = 0;
  while (size - offset >= sizeof(rtattr)) {
    const auto header = ReadAt<rtattr>(data + offset);
    if (header.rta_len < sizeof(rtattr) || header.rta_len > size - offset) {
      break;
    }
    Attribute attribute;
    attribute.type = header.rta_type;
    attribute.data = data + offset + sizeof(rtattr);
    attribute.size = header.rta_len - sizeof(rtattr);
    attributes.push_back(attribute);
    offset += Align4(header.rta_len);
    // The last attribute may lack its padding: length 5 in a 5-byte payload moves offset to 8, and
    // size - offset would wrap in the loop condition.
    if (offset > size) {
      break;
    }
  }
  return attributes;
}

}  // namespace veltvpn::platform::rtnl
