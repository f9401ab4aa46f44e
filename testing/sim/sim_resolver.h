#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resolve.h"

namespace veltvpn::sim {

// A scripted resolver: each host answers with the addresses given to it (in the
// given order, duplicates kept) or with a chosen error. Unknown hosts fail with
// "host not found". Answers may be changed between lookups; every lookup counts.
class SimResolver final : public platform::ResolverPort {
 public:
  static constexpr std::uint32_t kHostNotFound = 11001;
  static constexpr std::uint32_t kTryAgain = 11002;

  // Addresses in dotted form; an unparsable text is a test bug and aborts.
  void SetAnswer(const std::u16string& host, const std::vector<std::u16string>& addresses);
  void SetFailure(const std::u16string& host, std::uint32_t error);
  void Remove(const std::u16string& host);
  // Every lookup of any host fails with error until cleared with 0.
  void FailAll(std::uint32_t error);

  std::size_t LookupCount() const;
  std::size_t LookupCount(const std::u16string& host) const;

  std::uint32_t ResolveIpv4(const std::u16string& host,
                            std::vector<platform::Ipv4Addr>& addresses) override;

 private:
  struct Answer {
    std::uint32_t error = 0;
    std::vector<platform::Ipv4Addr> addresses;
  };
  mutable std::mutex mutex_;
  std::map<std::u16string, Answer> answers_;
  std::map<std::u16string, std::size_t> lookups_;
  std::size_t totalLookups_ = 0;
  std::uint32_t failAll_ = 0;
};

}  // namespace veltvpn::sim
