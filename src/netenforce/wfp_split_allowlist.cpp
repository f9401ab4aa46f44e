/*
 * Swaps the split-bypass permits for a new list and refreshes the control plane's pins, all in one
 * transaction, so other connections never meet a half-replaced set. The session and the provider
 * objects must be ready before the transaction begins.
 */
#include "netenforce/wfp_split_allowlist.h"

#include <memory>

#include "base/log.h"
#include "netenforce/wfp_cleanup.h"
#include "netenforce/wfp_cp_pinning.h"
#include "netenforce/wfp_filters.h"
#include "netenforce/wfp_objects.h"
#include "netenforce/wfp_text.h"

namespace veltvpn {

bool UpdateSplitTunnelBypassAllowlistV4(const std::vector<std::u16string>& effectiveBypassList) {
  WfpLog(u"WFP: UpdateSplitTunnelBypassAllowlistV4 ENTER count=" +
         WfpDecimal(effectiveBypassList.size()));

  std::unique_ptr<platform::FilterSession> engine;
  if (!OpenFilterEngine(engine)) {
    return false;
  }
  if (!EnsureProviderAndSublayer(*engine)) {
    return false;
  }
  const std::uint32_t begun = engine->TransactionBegin();
  if (begun != platform::kFwpSuccess) {
    WfpLogError(u"FwpmTransactionBegin0", begun);
    return false;
  }

  // This result alone decides between commit and abort. A failed add or pin further down does not
  // undo the update.
  const bool commit = DeleteFiltersByNamePrefix(*engine, kSplitBypassPrefix);
  if (commit) {
    for (const std::u16string& ip : effectiveBypassList) {
      // Blank and zero entries are passed over, whereas a failed add ends the loop.
      if (ip.empty() || ip == u"0.0.0.0") {
        continue;
      }
      if (!AddAllowRemoteIpV4(*engine, ip, kSplitBypassPrefix)) {
        break;  // later entries get no filters; what was added still commits
      }
    }
  }

  // Runs even when the deletion failed, and the abort below then discards its filter changes too.
  PinControlPlaneV4(*engine, CpPinningContext::kUpdate);

  if (commit) {
    const std::uint32_t committed = engine->TransactionCommit();
    if (committed != platform::kFwpSuccess) {
      WfpLogError(u"WFP: UpdateSplitTunnelBypassAllowlistV4 commit FAILED", committed);
      WfpLogEngineText(*engine);
      return false;
    }
    WfpLog(u"WFP: UpdateSplitTunnelBypassAllowlistV4 COMMIT OK");
    return true;
  }
  WfpLog(u"WFP: UpdateSplitTunnelBypassAllowlistV4 ABORT");
  engine->TransactionAbort();
  return false;
}

}  // namespace veltvpn
