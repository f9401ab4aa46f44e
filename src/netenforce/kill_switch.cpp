/*
 * Installs, replaces and removes the outbound filters that block traffic outside the tunnel. Both
 * enable functions run ApplyBaseline, which deletes the old filters, adds the permits and then the
 * block inside one transaction, so the change takes effect whole or not at all. They differ only
 * in what a missing tunnel interface means. RemoveAllWfpObjects undoes it all, again in one
 * transaction.
 */
#include "netenforce/kill_switch.h"

#include <memory>

#include "base/log.h"
#include "netenforce/wfp_cleanup.h"
#include "netenforce/wfp_cp_pinning.h"
#include "netenforce/wfp_filters.h"
#include "netenforce/wfp_objects.h"
#include "netenforce/wfp_text.h"

namespace veltvpn {

namespace {

// Runs one step with its ENTER line and its OK or FAILED line.
template <class Step>
bool RunStep(const std::u16string& enterName, const std::u16string& resultName, Step step) {
  // The step runs between the two lines, so an ENTER without a result line points at a call that
  // did not return.
  WfpLog(u"WFP: " + enterName + u" ENTER");
  const bool ok = step();
  WfpLog(u"WFP: " + resultName + (ok ? u" OK" : u" FAILED"));
  return ok;
}

// The permits of the baseline, in order; the first failure skips the rest.
// ifIndex 0 with tunnelOptional: the block before the tunnel exists, nothing
// through any interface but loopback.
bool AddBaselinePermits(platform::FilterSession& engine, std::uint32_t wgIfIndexV4,
                        bool tunnelOptional) {
  if (!RunStep(u"AddAllowLoopbackV4", u"AddAllowLoopbackV4",
               [&] { return AddAllowLoopbackV4(engine); }) ||
      !RunStep(u"AddAllowLoopbackV6", u"AddAllowLoopbackV6",
               [&] { return AddAllowLoopbackV6(engine); }) ||
      !RunStep(u"AddAllowWireGuardAppUdpV4(wireguard.exe)", u"AddAllowWireGuardAppUdpV4",
               [&] { return AddAllowWireGuardAppUdpV4(engine); }) ||
      !RunStep(u"AddAllowWireGuardAppUdpV6(wireguard.exe)", u"AddAllowWireGuardAppUdpV6",
               [&] { return AddAllowWireGuardAppUdpV6(engine); }) ||
      !RunStep(u"AddAllowDnsV4", u"AddAllowDnsV4", [&] { return AddAllowDnsV4(engine); }) ||
      !RunStep(u"AddAllowServiceDns", u"AddAllowServiceDns",
               [&] { return AddAllowServiceDns(engine); }) ||
      !RunStep(u"AddAllowWireGuardUdpPortV4(endpoint)", u"AddAllowWireGuardUdpPortV4",
               [&] { return AddAllowWireGuardUdpPortV4(engine); })) {
    return false;
  }
  // Returns true without any interface permit, so the caller goes on to add the block.
  if (wgIfIndexV4 == 0 && tunnelOptional) {
    WfpLog(u"WFP: no tunnel interface yet: blocking everything but the permits above");
    return true;
  }
  // A block without a tunnel permit would cut off nearly all traffic. The false return makes
  // ApplyBaseline abort, which leaves the earlier filters in force.
  if (wgIfIndexV4 == 0) {
    WfpLog(
        u"WFP: wgIfIndexV4 is 0; refusing to apply fail-closed baseline (would brick "
        u"connectivity)");
    return false;
  }
  return RunStep(u"AddAllowAllOutboundOnIfIndexV4", u"AddAllowAllOutboundOnIfIndexV4",
                 [&] { return AddAllowAllOutboundOnIfIndexV4(engine, wgIfIndexV4); }) &&
         RunStep(u"AddAllowAllOutboundOnIfIndexV6", u"AddAllowAllOutboundOnIfIndexV6",
                 [&] { return AddAllowAllOutboundOnIfIndexV6(engine, wgIfIndexV4); });
}

// What makes the baseline a kill switch: everything not permitted above is blocked.
bool AddBaselineBlock(platform::FilterSession& engine) {
  // The chain stops at the first failure, so the block is added only once both permits before it
  // are in.
  return RunStep(u"AddAllowLoopbackInterface", u"AddAllowLoopbackInterface",
                 [&] { return AddAllowLoopbackInterface(engine); }) &&
         RunStep(u"AddAllowLanEssentials", u"AddAllowLanEssentials",
                 [&] { return AddAllowLanEssentials(engine); }) &&
         RunStep(u"AddBlockAllOutbound", u"AddBlockAllOutbound",
                 [&] { return AddBlockAllOutbound(engine); });
}

// tunnelOptional decides what interface index 0 means: true skips the interface permits and still
// blocks, false fails and rolls back. A nonzero index gives the same filters either way.
bool ApplyBaseline(std::uint32_t wgIfIndexV4, bool tunnelOptional) {
  std::unique_ptr<platform::FilterSession> engine;
  if (!OpenFilterEngine(engine)) {
    WfpLog(u"WFP: EnableFailClosedBaseline(): OpenEngine not OK");
    return false;
  }
  WfpLog(u"WFP: EnableFailClosedBaseline(): OpenEngine OK");

  // Done before the transaction begins, so an abort further down does not take the provider and
  // sublayer back. The filters need both to exist.
  if (!EnsureProviderAndSublayer(*engine)) {
    WfpLog(u"WFP: EnsureProviderAndSublayer FAILED");
    return false;
  }
  WfpLog(u"WFP: EnsureProviderAndSublayer OK");

  const std::uint32_t begun = engine->TransactionBegin();
  if (begun != platform::kFwpSuccess) {
    WfpLogError(u"WFP: FwpmTransactionBegin0 failed", begun);
    return false;
  }
  WfpLog(u"WFP: Transaction BEGIN OK");

  WfpLog(u"WFP: Cleanup old filters ENTER");
  // Deleting inside the transaction keeps the old filters working until the commit swaps in the
  // new ones; outside it, traffic would pass unfiltered in between.
  bool ok = CleanupOldFilters(*engine);
  WfpLog(ok ? u"WFP: Cleanup old filters OK" : u"WFP: Cleanup old filters FAILED");
  ok = ok && AddBaselinePermits(*engine, wgIfIndexV4, tunnelOptional);

  // Stands outside the ok chain, so its outcome does not decide the commit. If an earlier step
  // failed, the abort below drops whatever it added.
  PinControlPlaneV4(*engine, CpPinningContext::kBaseline);

  // Comes after all permits and is skipped when one of them failed.
  ok = ok && AddBaselineBlock(*engine);

  if (ok) {
    const std::uint32_t committed = engine->TransactionCommit();
    if (committed != platform::kFwpSuccess) {
      WfpLogError(u"WFP: FwpmTransactionCommit0 failed", committed);
      WfpLogEngineText(*engine);
      return false;
    }
    WfpLog(u"WFP: Transaction COMMIT OK");
    return true;
  }
  WfpLog(u"WFP: EnableFailClosedBaseline(): One of the calls failed; aborting transaction.");
  // Rolls back the cleanup along with the additions, so a block that was in place before the call
  // stays in place.
  engine->TransactionAbort();
  return false;
}

}  // namespace

bool EnableFailClosedBaseline(const std::u16string& allowControlPlaneIpV4,
                              std::uint32_t wgIfIndexV4) {
  WfpLog(u"WFP: EnableFailClosedBaseline ENTER allowControlPlaneIpV4=" + allowControlPlaneIpV4 +
         u" wgIfIndexV4=" + WfpDecimal(wgIfIndexV4));
  return ApplyBaseline(wgIfIndexV4, /*tunnelOptional=*/false);
}

// With index 0 this blocks before a tunnel exists, the case EnableFailClosedBaseline refuses.
bool EnableConnectingBlock(std::uint32_t wgIfIndexV4) {
  WfpLog(u"WFP: EnableConnectingBlock ENTER wgIfIndexV4=" + WfpDecimal(wgIfIndexV4));
  return ApplyBaseline(wgIfIndexV4, /*tunnelOptional=*/true);
}

bool RemoveAllWfpObjects() {
  // Comes before the engine is opened, so the remembered pin is forgotten even when the removal
  // then fails.
  ForgetLastPinnedControlPlane();
  std::unique_ptr<platform::FilterSession> engine;
  if (!OpenFilterEngine(engine)) {
    return false;
  }
  const std::uint32_t begun = engine->TransactionBegin();
  if (begun != platform::kFwpSuccess) {
    WfpLogError(u"FwpmTransactionBegin0", begun);
    return false;
  }

  // Order matters from here on: WFP refuses to delete a sublayer or provider that other objects
  // still refer to, so filters and callouts go first and the provider last.
  const bool filtersOk = CleanupOldFilters(*engine);
  // Kept apart from filtersOk instead of chained, so callouts are cleaned up even when the filters
  // were not.
  const bool calloutsOk = CleanupProviderCallouts(*engine);

  const std::uint32_t subLayer = engine->DeleteSubLayerByKey(kWfpSubLayerKey);
  // Not found counts as done, which lets the function run when nothing is installed.
  if (subLayer != platform::kFwpSuccess && subLayer != platform::kFwpSubLayerNotFound) {
    WfpLogError(u"WFP: FwpmSubLayerDeleteByKey0 failed", subLayer);
  }
  const std::uint32_t provider = engine->DeleteProviderByKey(kWfpProviderKey);
  if (provider != platform::kFwpSuccess && provider != platform::kFwpProviderNotFound) {
    WfpLogError(u"WFP: FwpmProviderDeleteByKey0 failed", provider);
  }

  // Commits even after a failed step, so that whatever could be deleted is gone; the return value
  // still reports failed filters or callouts.
  const std::uint32_t committed = engine->TransactionCommit();
  if (committed != platform::kFwpSuccess) {
    WfpLogError(u"FwpmTransactionCommit0", committed);
    WfpLogEngineText(*engine);
    engine->TransactionAbort();
    return false;
  }
  return filtersOk && calloutsOk;
}

}  // namespace veltvpn
