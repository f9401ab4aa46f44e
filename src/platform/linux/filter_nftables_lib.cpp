#include "platform/linux/filter_nftables_lib.h"

#include <nftables/libnftables.h>

#include <memory>
#include <mutex>

namespace veltvpn::platform {

namespace {

// The library sets up process-wide state the first time a context is made and
// has no lock of its own around it.
std::mutex& ContextMutex() {
  static std::mutex mutex;
  return mutex;
}

struct ContextFree {
  void operator()(nft_ctx* ctx) const {
    const std::lock_guard<std::mutex> lock(ContextMutex());
    nft_ctx_free(ctx);
  }
};
using Context = std::unique_ptr<nft_ctx, ContextFree>;

Context NewContext() {
  const std::lock_guard<std::mutex> lock(ContextMutex());
  return Context(nft_ctx_new(NFT_CTX_DEFAULT));
}

}  // namespace

NftResult RunNftCommands(const std::string& commands, bool json) {
  NftResult result;
  // A context per call: its netlink socket belongs to the calling thread's namespace.
  const Context ctx = NewContext();
  if (ctx == nullptr || nft_ctx_buffer_output(ctx.get()) != 0 ||
      nft_ctx_buffer_error(ctx.get()) != 0) {
    result.error = "cannot make an nftables context";
    return result;
  }
  nft_ctx_output_set_flags(ctx.get(), json ? NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE : 0);
  result.ok = nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) == 0;
  const char* out = nft_ctx_get_output_buffer(ctx.get());
  const char* error = nft_ctx_get_error_buffer(ctx.get());
  result.out = out != nullptr ? out : "";
  result.error = error != nullptr ? error : "";
  return result;
}

}  // namespace veltvpn::platform
