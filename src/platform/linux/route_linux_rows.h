#pragma once

#include <vector>

#include "platform/linux/rtnetlink_linux.h"
#include "platform/route.h"

namespace veltvpn::platform {

// Rows of one RTM_NEWROUTE message: one per next hop. In a table dump, routes of
// other tables, cached clones and non-unicast types (blackhole, unreachable) are
// left out; the answer to a lookup is always flagged as a clone and kept.
void RowsFromMessage(const rtnl::Message& message, bool lookupReply, std::vector<ForwardRow>& rows);

}  // namespace veltvpn::platform
