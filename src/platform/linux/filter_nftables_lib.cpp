#include "platform/linux/filter_nftables_lib.h"

#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace veltvpn::platform {

namespace {

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    int fd = 0;
    const auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parsed == std::errc() && rest == name.data() + name.size()) {
      fds.insert(fd);
    }
  }
  return fds;
}

bool IsSocket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

struct ContextFree {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextFree>;

// The library opens its netlink socket without close-on-exec; programs this
// service starts must not inherit it.
Context NewContext() {
  const std::set<int> before = OpenDescriptors();
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  for (const int fd : OpenDescriptors()) {
    if (before.count(fd) == 0 && IsSocket(fd)) {
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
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
  nft_ctx_output_set_flags(ctx, json ? NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE : 0);
  result.ok = nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0;
  // Reading a buffer also empties it for the next run.
  const char* out = nft_ctx_get_output_buffer(ctx);
  const char* error = nft_ctx_get_error_buffer(ctx);
  result.out = out != nullptr ? out : "";
  result.error = error != nullptr ? error : "";
  return result;
}

}  // namespace veltvpn::platform
