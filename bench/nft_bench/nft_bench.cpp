// Times the kill switch's apply, update (1, 10, 100, 200, 1000 addresses) and
// removal next to a bare `nft -f` of the same rules, and the updates next to an
// in-process refill of one set, in a network namespace of its own (needs root).
// Prints minimum and median of each and the ratios of the medians.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/build_constants.h"
#include "config/paths.h"
#include "controlplane/https_base_url.h"
#include "netenforce/kill_switch.h"
#include "netenforce/wfp_split_allowlist.h"
#include "platform/linux/filter_nftables_lib.h"
#include "platform/linux/filter_nftables_run.h"
#include "platform/port.h"
#include "platform/resolve.h"

namespace {

using namespace veltvpn;
using Clock = std::chrono::steady_clock;

// Moves the process into a network namespace of its own and there repeats a cycle of apply,
// growing updates and removal through the kill switch. The step lambda in main lists the live
// table before and after each call, and BareStep replays that difference on a separate table with
// one nft run. Updates are also followed by a refill of a third table's set through libnftables.
// The kill switch's table carries over from step to step, so the order within a round matters.
// Times collect in a map of Series by operation name, and one ok flag gathers failures for the
// exit status.
constexpr int kRounds = 30;
// Each size has a row name in the list main prints from; a size added here is measured but not
// shown until its name is added there.
constexpr std::size_t kSizes[] = {1, 10, 100, 200, 1000};

// The control plane resolves to one address, with no DNS in the namespace.
class FixedResolver final : public platform::ResolverPort {
 public:
  // Gives the same address that main passes to EnableFailClosedBaseline, whatever host is asked
  // for, and replaces what the vector held.
  std::uint32_t ResolveIpv4(const std::u16string& /*host*/,
                            std::vector<platform::Ipv4Addr>& addresses) override {
    addresses = {platform::Ipv4Addr{{192, 0, 2, 3}}};
    return 0;
  }
};

// args[0] is the program and the rest are its arguments, so args must not be empty. Success takes
// both a zero result from RunProgram and a zero exit code. Output is handed over even when the
// program failed.
bool Run(const std::vector<std::string>& args, const std::string& input = "",
         std::string* out = nullptr) {
  platform::NftRunResult result;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool ok =
      platform::RunProgram(args[0], rest, input, 20000, result) == 0 && result.exitCode == 0;
  if (!ok) {
    (void)std::fprintf(stderr, "%s failed: %s\n", args[0].c_str(), result.err.c_str());
  }
  if (out != nullptr) {
    *out = result.out;
  }
  return ok;
}

double TimeMs(const std::function<bool()>& step, bool& ok) {
  const Clock::time_point start = Clock::now();
  // The step stands first so that it runs even after an earlier failure; with ok in front, &&
  // would skip it and record a time for nothing. Once false, ok stays false.
  ok = step() && ok;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// nft applies the whole input as one transaction, so a batch takes effect completely or not at
// all. The time of a call includes starting the nft process.
bool Nft(const std::string& batch) { return Run({platform::kNftPath, "-f", "/dev/stdin"}, batch); }

// One rule of a listing: its text as nft prints it (which nft reads back) and handle.
struct Rule {
  std::string text;
  std::string handle;
};

// The chain's rules and the table's sets (each a block as nft prints it, by name).
struct Listing {
  std::vector<Rule> rules;
  std::map<std::string, std::string> sets;
};

// Reads nft's text line by line. A set block is copied up to its closing brace; after the output
// chain opens, a line with a handle becomes a rule. For example, "ip daddr @allow accept # handle
// 7" gives the text "ip daddr @allow accept" and the handle "7". The -a option is what makes nft
// print handles, without which no rule would be found.
Listing ListingOf(const std::string& table) {
  std::string text;
  Run({platform::kNftPath, "-a", "list", "table", "inet", table}, "", &text);
  Listing out;
  std::istringstream in(text);
  std::string line;
  bool inChain = false;
  std::string setName;
  std::string setBlock;
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of('\t');
    std::string t = start == std::string::npos ? "" : line.substr(start);
    if (!setName.empty()) {
      setBlock += t + "\n";
      // Only a line that is a lone brace ends the set; the brace that closes an element list
      // shares its line with elements.
      if (t == "}") {
        out.sets[setName] = setBlock;
        setName.clear();
      }
      continue;
    }
    if (t.rfind("set ", 0) == 0) {
      // In "set allow {" the name starts at 4 and the next space is at 9, so 5 characters are
      // taken. The header is then written anew, which drops the handle nft prints after the brace.
      setName = t.substr(4, t.find(' ', 4) - 4);
      setBlock = "set " + setName + " {\n";
      continue;
    }
    if (t.rfind("chain output", 0) == 0) {
      inChain = true;
      continue;
    }
    const std::size_t handle = t.rfind(" # handle ");
    // The "type" line describes the chain's hook and is not a rule. The last " # handle " in the
    // line counts, so the same words inside a rule's comment do not cut it short; the marker is 10
    // characters long.
    if (inChain && handle != std::string::npos && t.rfind("type ", 0) != 0) {
      out.rules.push_back({t.substr(0, handle), t.substr(handle + 10)});
    }
  }
  return out;
}

std::vector<Rule> RulesOf(const std::string& table) { return ListingOf(table).rules; }

// Listing a missing table is an error in nft, while listing all tables is not, so callers ask here
// before ListingOf. The newline in the pattern keeps a longer name with the same beginning from
// matching.
bool TableExists(const std::string& table) {
  std::string out;
  Run({platform::kNftPath, "list", "tables"}, "", &out);
  return out.find("table inet " + table + "\n") != std::string::npos;
}

// Bare nft doing the same kernel work as one of our calls, on a table of its
// own: brought to the state before the call, then timed while it makes the
// state after it with one `nft -f` (whole table, or the rules that differ).
constexpr const char* kBare = "vv10bare";

std::string BareTable() {
  return std::string("add table inet ") + kBare + "\nadd chain inet " + kBare +
         " output { type filter hook output priority 0 ; policy accept ; }\n";
}

// "add rule" appends to the chain, so the rules end up in the order of texts.
std::string Adds(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    out += std::string("add rule inet ") + kBare + " output " + text + "\n";
  }
  return out;
}

// Must come before the rules in a batch, since a rule can only refer to a set that exists. A block
// for an existing set adds to its elements and does not replace them.
std::string SetBlocks(const std::map<std::string, std::string>& sets) {
  if (sets.empty()) {
    return {};
  }
  std::string out = std::string("table inet ") + kBare + " {\n";
  for (const auto& [name, block] : sets) {
    out += block;
  }
  return out + "}\n";
}

// The sets as a plain `nft -f` would bring them up to date: flushed and filled
// anew, the ones no rule uses any more deleted after the rules.
double BareStep(const Listing& before, bool tableBefore, const Listing& after, bool tableAfter,
                bool& ok) {
  std::vector<std::string> pre;
  pre.reserve(before.rules.size());
  for (const Rule& r : before.rules) {
    pre.push_back(r.text);
  }
  std::vector<std::string> post;
  post.reserve(after.rules.size());
  for (const Rule& r : after.rules) {
    post.push_back(r.text);
  }
  // Deleting a missing table fails, and adding an existing one does nothing, so the pair leaves no
  // table whichever was the case.
  const std::string reset =
      std::string("add table inet ") + kBare + "\ndelete table inet " + kBare + "\n";
  // Brings the bare table to the state before the call, outside the timing. With no table before,
  // the reset alone is that state.
  ok = Nft(reset + (tableBefore ? BareTable() + SetBlocks(before.sets) + Adds(pre) : "")) && ok;
  std::string batch;
  if (!tableAfter) {
    batch = std::string("delete table inet ") + kBare + "\n";
  } else if (!tableBefore) {
    batch = BareTable() + SetBlocks(after.sets) + Adds(post);
  } else {
    // A multiset, because two rules can have the same text and each match may use up only one.
    // With A, B, B in the chain and B, C wanted, A and the second B are deleted and C is added.
    std::multiset<std::string> wanted(post.begin(), post.end());
    // Read back from the bare table because handles belong to a table: those listed from the kill
    // switch's table would not fit here.
    for (const Rule& r : RulesOf(kBare)) {
      const auto it = wanted.find(r.text);
      if (it == wanted.end()) {
        batch += std::string("delete rule inet ") + kBare + " output handle " + r.handle + "\n";
      } else {
        wanted.erase(it);
      }
    }
    for (const auto& [name, block] : after.sets) {
      if (before.sets.count(name) != 0) {
        // Without the flush, the block added below would leave old elements in place: a set of a
        // and b updated to b and c would hold all three.
        batch += std::string("flush set inet ") + kBare + " " + name + "\n";
      }
    }
    batch += SetBlocks(after.sets);
    // What is still in wanted found no match in the chain, so these are the rules to add.
    batch += Adds(std::vector<std::string>(wanted.begin(), wanted.end()));
    for (const auto& [name, block] : before.sets) {
      if (after.sets.count(name) == 0) {
        // The kernel refuses to delete a set that a rule still uses, so this follows the rule
        // deletions in the batch.
        batch += std::string("delete set inet ") + kBare + " " + name + "\n";
      }
    }
  }
  // Only this nft run is timed; resetting, listing and building the batch are done by now.
  return TimeMs([&] { return Nft(batch); }, ok);
}

std::vector<std::u16string> Addresses(std::size_t count) {
  std::vector<std::u16string> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

// Milliseconds, one entry per round. setRef stays empty for apply and remove, which have no such
// reference.
struct Series {
  std::vector<double> ours;
  std::vector<double> bare;
  std::vector<double> setRef;
};

// The allowlist as a program would keep it that has nothing but it to keep: one
// set behind one rule, refilled in-process through libnftables in one batch.
constexpr const char* kSetRef = "vv10setref";

bool MakeSetReference() {
  const std::string t = std::string("inet ") + kSetRef;
  return platform::RunNftCommands("add table " + t + "\nadd set " + t +
                                      " allow { type ipv4_addr ; }\nadd chain " + t +
                                      " output { type filter hook output priority 0 ; policy "
                                      "accept ; }\nadd rule " +
                                      t + " output ip daddr @allow accept\n",
                                  /*json=*/false)
      .ok;
}

double SetReferenceUpdate(const std::vector<std::u16string>& addresses, bool& ok) {
  const std::string set = std::string("inet ") + kSetRef + " allow";
  std::string batch = "flush set " + set + "\n";
  if (!addresses.empty()) {
    batch += "add element " + set + " { ";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      batch += (i == 0 ? "" : ", ") + std::string(addresses[i].begin(), addresses[i].end());
    }
    batch += " }\n";
  }
  return TimeMs([&] { return platform::RunNftCommands(batch, /*json=*/false).ok; }, ok);
}

// Takes a copy so that sorting leaves the caller's rounds in order. With an even count it picks
// the upper of the middle two: index 15 of 30. Returns 0 for no values, which main reads as "not
// measured".
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// A folder removed on every way out, the early ones included.
struct RemovedAtExit {
  explicit RemovedAtExit(std::filesystem::path p) : path(std::move(p)) {}
  std::filesystem::path path;
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;
  ~RemovedAtExit() {
    // The overload with an error code reports a failed removal there instead of throwing, and an
    // exception leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Owns a named network namespace and the way back from it. Enter may fail halfway; the destructor
// undoes just the parts that were reached.
class Namespace {
 public:
  bool Enter() {
    name_ = "vv10-bench-" + std::to_string(getpid());
    // Opened before the switch, as this path names whichever namespace the process is in at the
    // time.
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || !Run({"/usr/sbin/ip", "netns", "add", name_})) {
      return false;
    }
    // Set as soon as the namespace exists, so that it is deleted even if entering it fails.
    made_ = true;
    const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves the calling thread only, but programs it starts inherit the namespace, so the
    // nft and ip runs act inside it. The descriptor is not needed after that.
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) {
      close(fd);
    }
    // Loopback is down in a new namespace.
    return entered && Run({"/usr/sbin/ip", "link", "set", "lo", "up"});
  }
  ~Namespace() {
    if (home_ >= 0) {
      // Goes home first, so that the process no longer holds the namespace that is deleted next.
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (made_) {
      Run({"/usr/sbin/ip", "netns", "del", name_});
    }
  }

 private:
  std::string name_;
  int home_ = -1;
  bool made_ = false;
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    (void)std::fprintf(stderr, "nft_bench needs root (it makes a network namespace)\n");
    return 77;
  }
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vv10-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  const RemovedAtExit cleanup(root);
  const std::u16string envName = config::kLogRootEnvVar;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  setenv(std::string(envName.begin(), envName.end()).c_str(), root.c_str(), 1);
  config::Paths paths = config::PathsUnderRoot((root / "data").u16string());
  paths.wireguardExe = (root / "wireguard").u16string();
  // Puts a one-byte file where wireguardExe points, so that the path exists.
  std::ofstream(root / "wireguard").put('\n');
  const config::ScopedPathsForTesting pathScope(paths);
  FixedResolver resolver;
  // Declared after the resolver, so the override ends before the object it refers to is destroyed.
  const platform::ScopedPortOverride<platform::ResolverPort> resolverScope(resolver);

  int status = 0;
  {
    // The inner block ends the namespace before main returns; the early return passes through its
    // destructor as well.
    Namespace ns;
    if (!ns.Enter()) {
      (void)std::fprintf(stderr, "cannot make a network namespace\n");
      return 1;
    }
    constexpr std::uint32_t kTunnelIndex = 1;  // any interface: the rule only names it
    bool ok = true;

    std::map<std::string, Series> series;
    // One of our calls, then bare nft doing the same change.
    const auto step = [&](const std::string& name, const std::function<bool()>& call) {
      // The listings before and after enclose the call but lie outside its timing. They must be
      // taken right around it, since their difference is the work BareStep repeats.
      const bool tableBefore = TableExists("veltvpn");
      const Listing before = tableBefore ? ListingOf("veltvpn") : Listing{};
      series[name].ours.push_back(TimeMs(call, ok));
      const bool tableAfter = TableExists("veltvpn");
      const Listing after = tableAfter ? ListingOf("veltvpn") : Listing{};
      series[name].bare.push_back(BareStep(before, tableBefore, after, tableAfter, ok));
    };
    ok = MakeSetReference() && ok;
    for (int round = 0; round < kRounds; ++round) {
      // Finds no table, either because the namespace is new or because the last round ended with
      // remove, so each apply builds from nothing.
      step("apply", [] { return EnableFailClosedBaseline(u"192.0.2.3", kTunnelIndex); });
      for (const std::size_t n : kSizes) {
        const std::vector<std::u16string> list = Addresses(n);
        step("update " + std::to_string(n),
             [&] { return UpdateSplitTunnelBypassAllowlistV4(list); });
        series["update " + std::to_string(n)].setRef.push_back(SetReferenceUpdate(list, ok));
      }
      step("remove", [] { return RemoveAllWfpObjects(); });
    }
    (void)Nft(std::string("add table inet ") + kBare + "\ndelete table inet " + kBare + "\n");
    (void)Nft(std::string("add table inet ") + kSetRef + "\ndelete table inet " + kSetRef + "\n");
    // The table is still printed after a failure, but the exit status is 1.
    if (!ok) {
      (void)std::fprintf(stderr, "some calls failed; the times are not comparable\n");
      status = 1;
    }

    std::printf("%-12s %17s %14s %8s %17s %8s   (min/median of %d rounds; ratios of medians)\n",
                "operation", "ours ms", "bare nft -f ms", "ratio", "set in-proc ms", "ratio",
                kRounds);
    // Spelled out to fix the row order: the map would sort "remove" before the updates and "update
    // 1000" before "update 200". The names must match those given to step, or the lookup makes an
    // empty Series and the row shows zeros.
    for (const std::string name :
         {"apply", "update 1", "update 10", "update 100", "update 200", "update 1000", "remove"}) {
      const Series& s = series[name];
      const double ours = Median(s.ours);
      const double bare = Median(s.bare);
      const double setRef = Median(s.setRef);
      std::printf("%-12s %8.2f/%8.2f %14.2f %8.2f", name.c_str(), Min(s.ours), ours, bare,
                  bare > 0 ? ours / bare : 0.0);
      if (setRef > 0) {
        std::printf(" %8.2f/%8.2f %8.2f", Min(s.setRef), setRef, ours / setRef);
      }
      std::printf("\n");
    }
    const double one = Median(series["update 1"].ours);
    // Shows how the cost grows with the list: medians of 4 ms and 5 ms print 1.25, and a value
    // near 1 means that size hardly matters. The check avoids dividing by zero.
    if (one > 0) {
      std::printf("update 1000 / update 1: %.2f (min %.2f)\n",
                  Median(series["update 1000"].ours) / one,
                  Min(series["update 1000"].ours) / Min(series["update 1"].ours));
    }
  }
  return status;
}
