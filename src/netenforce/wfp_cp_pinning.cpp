#include "netenforce/wfp_cp_pinning.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/build_constants.h"
#include "controlplane/https_base_url.h"
#include "netenforce/resolve_host.h"
#include "netenforce/wfp_cleanup.h"
#include "netenforce/wfp_filters.h"
#include "netenforce/wfp_objects.h"
#include "netenforce/wfp_text.h"

namespace veltvpn {

namespace {

// One set of log texts per calling context, so that the pinning logic itself is written once. The
// texts end in "=" because the value is appended directly.
struct PinningWords {
  const char16_t* enter;
  const char16_t* parseFailed;  // null: no line
  const char16_t* resolved;
  const char16_t* added;
  const char16_t* failed;
  const char16_t* summary;
};

constexpr PinningWords kBaselineWords{
    u"CP immediate DNS refresh (baseline): base=",
    u"CP immediate DNS refresh (baseline): ParseHttpsBaseUrl FAILED for base=",
    u"CP immediate DNS refresh (baseline): host=",
    u"CP pinned ALLOW added (baseline) host=",
    u"CP pinned ALLOW FAILED (baseline) host=",
    u"CP immediate DNS refresh summary (baseline): host=",
};

constexpr PinningWords kUpdateWords{
    u"CP immediate DNS refresh (update): base=", nullptr,
    u"CP immediate DNS refresh: host=",          u"CP pinned ALLOW added for host=",
    u"CP pinned ALLOW FAILED for host=",         u"CP immediate DNS refresh summary: host=",
};

// The addresses pinned last: a baseline re-applied under the block, when the
// lookup cannot get out, keeps the control plane reachable on them.
std::mutex gLastPinnedMutex;
std::vector<std::u16string> gLastPinned;

}  // namespace

void PinControlPlaneV4(platform::FilterSession& engine, CpPinningContext context) {
  const PinningWords& words =
      context == CpPinningContext::kBaseline ? kBaselineWords : kUpdateWords;
  const std::u16string base = config::kDefaultCpBaseUrl;
  WfpLog(words.enter + base);

  HttpsBaseUrl url;
  if (!ParseHttpsBaseUrl(base, url)) {
    if (words.parseFailed != nullptr) {
      WfpLog(words.parseFailed + base);
    }
    return;
  }

  std::vector<std::u16string> addresses = ResolveHostIPv4(url.host);
  WfpLog(words.resolved + url.host + u" count=" + WfpDecimal(addresses.size()));
  {
    const std::lock_guard<std::mutex> lock(gLastPinnedMutex);
    if (!addresses.empty()) {
      gLastPinned = addresses;
    } else if (context == CpPinningContext::kBaseline && !gLastPinned.empty()) {
      addresses = gLastPinned;
      WfpLog(u"CP pinning (baseline): lookup failed; keeping the last pinned addresses count=" +
             WfpDecimal(addresses.size()));
    }
  }

  // An update replaces the earlier pins, but only once a new one is in: a failed
  // lookup, unusable answers or failed adds must not cut the service off from
  // the control plane. The earlier ones are listed first, so the new survive.
  std::vector<std::uint64_t> earlier;
  const bool replace = context == CpPinningContext::kUpdate &&
                       FilterIdsByNamePrefix(engine, kCpPinnedPrefix, earlier);

  std::uint64_t added = 0;
  std::uint64_t failed = 0;
  for (const std::u16string& ip : addresses) {
    if (ip.empty() || ip == u"0.0.0.0") {
      continue;
    }
    if (AddAllowRemoteIpV4(engine, ip, kCpPinnedPrefix)) {
      WfpLog(words.added + url.host + u" ip=" + ip);
      ++added;
    } else {
      WfpLog(words.failed + url.host + u" ip=" + ip);
      ++failed;
    }
  }
  if (replace && added > 0) {
    for (const std::uint64_t id : earlier) {
      const std::uint32_t status = engine.DeleteFilterById(id);
      if (status != platform::kFwpSuccess) {
        WfpLogError(u"FwpmFilterDeleteById0", status);
      }
    }
  }
  WfpLog(words.summary + url.host + u" added=" + WfpDecimal(added) + u" failed=" +
         WfpDecimal(failed));
}

void ForgetLastPinnedControlPlane() {
  const std::lock_guard<std::mutex> lock(gLastPinnedMutex);
  gLastPinned.clear();
}

}  // namespace veltvpn
