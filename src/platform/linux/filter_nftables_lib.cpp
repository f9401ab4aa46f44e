#include "platform/linux/filter_nftables_lib.h"

#include <nftables/libnftables.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

namespace veltvpn::platform {

namespace {

struct ContextFree {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextFree>;

// The library opens its netlink socket without close-on-exec; every program this
// service starts gets only its three standard descriptors (the process runner,
// the nft runner and the crash handler close the rest), so none inherits it.
Context NewContext() {
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (ctx != nullptr &&
      (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0)) {
    ctx.reset();
  }
  return ctx;
}

// Closing a netlink socket right after a batch that deleted rules waits for the
// kernel to free them (an RCU grace period, tens of milliseconds), so one
// context stays open for the network namespace last used. A context serves one
// namespace (its socket's) and one process (a forked child gets its own).
struct CachedContext {
  Context ctx;
  pid_t pid = 0;
  dev_t nsDev = 0;
  ino_t nsIno = 0;
};

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

CachedContext& Cache() {
  static CachedContext* cache = new CachedContext();  // never destroyed: used up to exit
  return *cache;
}

nft_ctx* ContextForThisNamespace() {
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) {
    return nullptr;
  }
  CachedContext& cache = Cache();
  const pid_t pid = ::getpid();
  if (cache.ctx != nullptr && cache.pid == pid && cache.nsDev == ns.st_dev &&
      cache.nsIno == ns.st_ino) {
    return cache.ctx.get();
  }
  if (cache.pid != pid) {
    (void)cache.ctx.release();  // the parent's: its memory is the parent's copy too
  }
  cache.ctx = NewContext();
  cache.pid = pid;
  cache.nsDev = ns.st_dev;
  cache.nsIno = ns.st_ino;
  return cache.ctx.get();
}

}  // namespace

NftResult RunNftCommands(const std::string& commands, bool json) {
  NftResult result;
  const std::lock_guard<std::mutex> lock(CacheMutex());
  nft_ctx* ctx = ContextForThisNamespace();
  if (ctx == nullptr) {
    result.error = "cannot make an nftables context";
    return result;
  }
  // Protocols as numbers: a name is looked up in /etc/protocols for every rule
  // printed, and no reader here needs it.
  nft_ctx_output_set_flags(
      ctx, json ? NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_NUMERIC_PROTO : 0);
  result.ok = nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0;
  // Reading a buffer also empties it for the next run.
  const char* out = nft_ctx_get_output_buffer(ctx);
  const char* error = nft_ctx_get_error_buffer(ctx);
  result.out = out != nullptr ? out : "";
  result.error = error != nullptr ? error : "";
  return result;
}

}  // namespace veltvpn::platform
