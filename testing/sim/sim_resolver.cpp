/*
 * Answers IPv4 lookups from a table of hosts, each holding either addresses or an error. The mutex
 * covers the table, the counters and the global failure, so each lookup sees one consistent setup.
 */
#include "sim/sim_resolver.h"

#include <cstdlib>

#include "netenforce/ipv4_text.h"

namespace veltvpn::sim {

void SimResolver::SetAnswer(const std::u16string& host,
                            const std::vector<std::u16string>& addresses) {
  Answer answer;
  for (const std::u16string& text : addresses) {
    platform::Ipv4Addr address;
    if (!ParseIpv4Text(text, address)) {
      // A malformed address in the script ends the process at once, before the table is changed.
      std::abort();
    }
    answer.addresses.push_back(address);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  answers_[host] = std::move(answer);
}

void SimResolver::SetFailure(const std::u16string& host, std::uint32_t error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any earlier answer for the host, addresses included.
  answers_[host] = Answer{error, {}};
}

void SimResolver::Remove(const std::u16string& host) {
  const std::lock_guard<std::mutex> lock(mutex_);
  answers_.erase(host);
}

// Overrides all answers without erasing them; 0 brings them back.
void SimResolver::FailAll(std::uint32_t error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failAll_ = error;
}

std::size_t SimResolver::LookupCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return totalLookups_;
}

std::size_t SimResolver::LookupCount(const std::u16string& host) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lookups_.find(host);
  return it == lookups_.end() ? 0 : it->second;
}

std::uint32_t SimResolver::ResolveIpv4(const std::u16string& host,
                                       std::vector<platform::Ipv4Addr>& addresses) {
  addresses.clear();
  const std::lock_guard<std::mutex> lock(mutex_);
  // Counted before any outcome is chosen, so failed and unknown lookups count too.
  ++totalLookups_;
  ++lookups_[host];
  if (failAll_ != 0) {
    return failAll_;
  }
  const auto it = answers_.find(host);
  if (it == answers_.end()) {
    return kHostNotFound;
  }
  if (it->second.error != 0) {
    return it->second.error;
  }
  addresses = it->second.addresses;
  return 0;
}

}  // namespace veltvpn::sim
