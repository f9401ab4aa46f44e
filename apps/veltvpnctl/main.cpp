// veltvpnctl: drives the veltvpn service over its local control channel, with
// the same one-line requests the GUI sends.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secure_wipe.h"
#include "base/text.h"
#include "config/paths.h"
#include "ctl_client.h"
#include "ctl_format.h"
#include "ctl_json.h"
#include "platform/clock.h"
#include "platform/system_message.h"
#include "platform/terminal.h"

namespace veltvpn::ctl {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitErrorReply = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
constexpr int kExitWaitTimeout = 4;
// GetState is cheap for the service (no process starts), so the wait can poll
// often enough to add only a few milliseconds to the state change it reports.
constexpr std::uint32_t kPollMs = 20;
constexpr const char* kAccessDenied = "IPC: access denied";
constexpr std::uint32_t kDefaultWaitSeconds = 60;

// Output that cannot be reported anywhere when it fails.
void Write(std::FILE* to, const std::string& text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), to));
}
void Out(const std::string& text) { Write(stdout, text); }
void Err(const std::string& text) { Write(stderr, text); }

// Filled by ParseArgs and then only read; Session holds a reference to it.
struct Options {
  bool json = false;
  bool help = false;
  // Empty means the pipe name from the active configuration paths.
  std::u16string pipe;
  std::string wait;
  std::uint32_t timeoutSeconds = kDefaultWaitSeconds;
  // timeoutSeconds has a default, so its value cannot show whether --timeout was typed; this flag
  // lets the commands reject it where it has no meaning.
  bool timeoutGiven = false;
  std::string command;
  std::vector<std::string> args;
};

struct CommandInfo {
  const char* synopsis;
  const char* description;
};

// Serves the help texts and the check for known names in main. RunCommand picks the action in a
// chain of its own, so a new command needs an entry here and a branch there. The map is sorted,
// which makes the usage text list commands by name.
const std::map<std::string, CommandInfo>& Commands() {
  static const std::map<std::string, CommandInfo> commands{
      {"status", {"status", "One line: tunnel state, server, sign-in, traffic, last error."}},
      {"connect",
       {"connect [--wait connected [--timeout S]]",
        "Asks the service to connect. With --wait, polls until connected (exit 4 on\n"
        "timeout or when the service reports the error state)."}},
      {"disconnect",
       {"disconnect [--wait disconnected [--timeout S]]",
        "Asks the service to disconnect; --wait polls until disconnected."}},
      {"login",
       {"login EMAIL",
        "Signs in. The password is read from the terminal without echo, or as the\n"
        "first line of stdin when stdin is not a terminal."}},
      {"register",
       {"register EMAIL", "Creates the account and signs in; the password is read as for login."}},
      {"is-registered", {"is-registered EMAIL", "Asks whether an account exists for EMAIL."}},
      {"reset-start", {"reset-start EMAIL", "Starts a password reset; prints the request id."}},
      {"reset-confirm",
       {"reset-confirm EMAIL REQUEST_ID",
        "Completes a password reset. The code and the new password are read from the\n"
        "terminal without echo, or as the first two lines of stdin; never from the\n"
        "command line, which every local user can see."}},
      {"logout", {"logout", "Signs out; the tunnel goes down."}},
      {"locations", {"locations", "The server locations; the selected one is marked with *."}},
      {"select", {"select SERVER_ID", "Selects a location; a running tunnel is taken down."}},
      {"logs", {"logs [N]", "The last N lines of the service log (default 200, at most 2000)."}},
      {"account-url", {"account-url", "The address of the account page (it carries a token)."}},
      {"stop-service", {"stop-service", "Asks the service to stop itself."}},
      {"call",
       {"call METHOD [JSON-PARAMS]",
        "Sends any request; JSON-PARAMS is an object placed under \"params\". Prints\n"
        "the reply line (with --json, its \"result\")."}},
  };
  return commands;
}

void PrintUsage(std::FILE* to) {
  Write(to,
        "usage: veltvpnctl [--json] [--pipe NAME] COMMAND [ARGS]\n"
        "       veltvpnctl COMMAND --help\n\ncommands:\n");
  for (const auto& [name, info] : Commands()) {
    Write(to, std::string("  ") + info.synopsis + "\n");
  }
  Write(to,
        std::string(
            "\n--json prints the reply's \"result\" as it came. --pipe talks to another socket\n"
            "or pipe than the service's own.\n"
            "exit codes: 0 success, 1 error reply (access denied included), 2 usage,\n"
            "3 service not reachable or not the service, 4 --wait timed out\n"));
}

void PrintCommandHelp(const std::string& command) {
  // at() throws for an unknown name; main checks the command against the same map before it calls
  // this.
  const CommandInfo& info = Commands().at(command);
  Out(std::string("usage: veltvpnctl [--json] [--pipe NAME] ") + info.synopsis + "\n\n" +
      info.description + "\n");
}

// Returns the exit code along with reporting, so a caller can report and leave in one return
// statement.
int Usage(const std::string& message) {
  Err("veltvpnctl: " + message + "\nrun 'veltvpnctl --help' for the commands\n");
  return kExitUsage;
}

bool ParseSeconds(const std::string& text, std::uint32_t& seconds) {
  // Six digits at most keeps the result at 999999 or below, far from overflowing 32 bits. The
  // "logs" command parses its line count with this too.
  if (text.empty() || text.size() > 6) {
    return false;
  }
  seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return true;
}

// false: a usage error, already reported.
bool ParseArgs(int argc, char** argv, Options& options, int& exitCode) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after an option and moves the loop's own index past it, so the value is
    // not read again as an option or a command.
    const auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        exitCode = Usage(arg + " needs a value");
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--pipe") {
      std::string name;
      if (!value(name)) {
        return false;
      }
      options.pipe = Utf8ToWide(name);
      // An empty result is treated as a name that could not be converted, which also turns away an
      // empty --pipe value.
      if (options.pipe.empty()) {
        exitCode = Usage("--pipe needs a UTF-8 name");
        return false;
      }
    } else if (arg == "--wait") {
      if (!value(options.wait)) {
        return false;
      }
    } else if (arg == "--timeout") {
      std::string text;
      if (!value(text)) {
        return false;
      }
      if (!ParseSeconds(text, options.timeoutSeconds)) {
        exitCode = Usage("--timeout wants whole seconds");
        return false;
      }
      options.timeoutGiven = true;
    } else if (arg.size() > 1 && arg[0] == '-' && options.command != "call") {
      // A lone "-" is not an option and passes on as an ordinary argument. Once the command is
      // "call", other dashed words count as its arguments, though the options tested above are
      // still recognised after it.
      exitCode = Usage("unknown option " + arg);
      return false;
    } else if (options.command.empty()) {
      // The first word that is not an option names the command; later ones are its arguments, so
      // options may stand before or after it.
      options.command = arg;
    } else {
      options.args.push_back(arg);
    }
  }
  return true;
}

// A secret from the terminal without echo, or one line of stdin.
bool ReadSecret(const std::string& prompt, std::string& secret) {
  secret.clear();
  if (platform::Terminal().StdinIsTerminal()) {
    return platform::Terminal().ReadHiddenLine(prompt, secret);
  }
  // Each call consumes one line, so a command that needs two secrets gets them from two successive
  // lines. An empty line succeeds with an empty secret; only a failed read returns false.
  if (!std::getline(std::cin, secret)) {
    return false;
  }
  // Input with CRLF line ends would otherwise leave a carriage return at the end of the password.
  if (!secret.empty() && secret.back() == '\r') {
    secret.pop_back();
  }
  return true;
}

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}

  // Sends one request; on failure prints why and sets the exit code.
  bool Call(const std::string& method, const std::string& params, std::string& reply) {
    std::string request = BuildRequest(method, params);
    CallResult result = CallService(PipeName(), request);
    SecureWipe(request);
    if (result.status == CallStatus::Unreachable) {
      std::u16string text;
      std::string detail = "error " + std::to_string(result.error);
      if (platform::SystemMessage().MessageForCode(result.error, text)) {
        detail = TrimAsciiWhitespace(WideToUtf8(text));
      }
      Err("veltvpnctl: the veltvpn service is not reachable at " + WideToUtf8(PipeName()) + " (" +
          detail + "); is it running?\n");
      exitCode_ = kExitUnreachable;
      return false;
    }
    if (result.status == CallStatus::NotTheService) {
      Err("veltvpnctl: refusing to talk to " + WideToUtf8(PipeName()) + ": " + result.notService +
          "; it is not the veltvpn service, so nothing was sent\n");
      exitCode_ = kExitUnreachable;
      return false;
    }
    if (result.status == CallStatus::NoReply) {
      Err("veltvpnctl: no reply from the veltvpn service at " + WideToUtf8(PipeName()) + "\n");
      exitCode_ = kExitUnreachable;
      return false;
    }
    reply = std::move(result.reply);
    return true;
  }

  // The reply's result, or false after reporting its error (exit 1).
  bool Result(const std::string& reply, std::string& result) {
    std::string error;
    TopLevelMember(reply, "result", result);
    if (TopLevelMember(reply, "error", error) && error != "null") {
      std::string message;
      std::string raw;
      if (!TopLevelMember(error, "message", raw) || !StringValue(raw, message)) {
        message = error;
      }
      if (options_.json && !result.empty() && result != "null") {
        Out(result + "\n");
      }
      if (message == kAccessDenied) {
        message =
            "access denied: the service is signed in as another user; run this as that user "
            "or as an administrator";
      }
      Err("veltvpnctl: " + message + "\n");
      exitCode_ = kExitErrorReply;
      return false;
    }
    return true;
  }

  // Runs a method and prints its result: raw with --json, else `human`.
  template <class Human>
  int Run(const std::string& method, const std::string& params, Human human) {
    // Both steps set exitCode_ when they return false, and the short circuit keeps Result from
    // reading a reply that never came. The printing function gets the raw result and its return
    // value becomes the exit code.
    std::string reply;
    std::string result;
    if (!Call(method, params, reply) || !Result(reply, result)) {
      return exitCode_;
    }
    if (options_.json) {
      Out(result + "\n");
      // With --json the message is already part of the printed result, so passing false keeps
      // stderr quiet while "ok":false still gives exit code 1.
      return OkFalseExit(result, false);
    }
    return human(result);
  }

  // Objects with "ok":false are failures: their message goes to stderr.
  int OkFalseExit(const std::string& result, bool printMessage) {
    std::string ok;
    // A result without "ok", or one that is no object, counts as success.
    if (TopLevelMember(result, "ok", ok) && ok == "false") {
      if (printMessage || !options_.json) {
        std::string raw;
        std::string message;
        TopLevelMember(result, "message", raw);
        StringValue(raw, message);
        Err("veltvpnctl: " + message + "\n");
      }
      return kExitErrorReply;
    }
    return kExitOk;
  }

  int WaitFor(const std::string& wanted) {
    // Seconds become milliseconds here: the default 60 puts the deadline 60000 ms after the
    // current tick count.
    const std::uint64_t deadline =
        platform::Clock().TickCountMs() + std::uint64_t{options_.timeoutSeconds} * 1000U;
    std::string state;
    std::string lastError;
    std::string result;
    for (;;) {
      std::string reply;
      if (!Call("GetState", "", reply) || !Result(reply, result)) {
        return exitCode_;
      }
      state = JsonText(result, "state");
      lastError = JsonText(result, "lastError");
      // Tested before the deadline, so a state that arrives late still counts as reached, and even
      // --timeout 0 asks once.
      if (state == wanted) {
        if (options_.json) {
          Out(result + "\n");
        } else {
          Out(state + "\n");
        }
        return kExitOk;
      }
      // The worker has given up; waiting longer would not change that.
      const bool stuck = state == "error" && wanted == "connected";
      // Both endings return the same exit code and differ only in the wording. Waiting for
      // "disconnected" does not stop at the error state but goes on until the deadline.
      if (stuck || platform::Clock().TickCountMs() >= deadline) {
        if (options_.json) {
          Out(result + "\n");
        }
        std::string message = "veltvpnctl: ";
        message += stuck ? "gave up" : "timed out";
        message += " waiting for ";
        message += wanted;
        message += "; state: ";
        message += state;
        if (!lastError.empty()) {
          message += ", last error: " + lastError;
        }
        Err(message + "\n");
        return kExitWaitTimeout;
      }
      platform::Clock().SleepMs(kPollMs);
    }
  }

  int exitCode() const { return exitCode_; }

  std::u16string PipeName() const {
    return options_.pipe.empty() ? config::ActivePaths().pipeName : options_.pipe;
  }

 private:
  // Unlike Field below, this yields an empty string for values that are not JSON strings, so a
  // null lastError adds nothing to the message.
  static std::string JsonText(const std::string& object, const std::string& key) {
    std::string raw;
    std::string text;
    if (TopLevelMember(object, key, raw)) {
      StringValue(raw, text);
    }
    return text;
  }

  // A reference, so the Options object must outlive the session.
  const Options& options_;
  // Has a meaning only after Call or Result returned false; success does not reset it.
  int exitCode_ = kExitOk;
};

// Strings come back unescaped and other values as their raw text, so a JSON true compares equal to
// "true" and a number can be printed directly. An absent member gives an empty string.
std::string Field(const std::string& object, const std::string& key) {
  std::string raw;
  std::string text;
  if (TopLevelMember(object, key, raw) && !StringValue(raw, text)) {
    return raw;
  }
  return text;
}

// Lets a printing function end in a single return that also reports success.
int Printed(const std::string& text) {
  Out(text);
  return kExitOk;
}

int RunTunnelCommand(Session& session, const Options& options, const std::string& method,
                     const std::string& wanted, const char* done) {
  if (!options.wait.empty() && options.wait != wanted) {
    return Usage(options.command + " --wait takes only '" + wanted + "'");
  }
  if (options.wait.empty() && options.timeoutGiven) {
    return Usage("--timeout needs --wait");
  }
  if (options.wait.empty()) {
    return session.Run(method, "", [&](const std::string&) { return Printed(std::string(done)); });
  }
  std::string reply;
  std::string result;
  if (!session.Call(method, "", reply) || !session.Result(reply, result)) {
    return session.exitCode();
  }
  return session.WaitFor(wanted);
}

int RunCredentialCommand(Session& session, const std::string& method, const std::string& email,
                         bool confirm) {
  std::string password;
  if (!ReadSecret("Password for " + email + ": ", password)) {
    return Usage("no password given (terminal or first line of stdin)");
  }
  // Typing without echo hides mistakes, so a new account's password is asked twice. Piped input is
  // read once and needs no second line.
  if (confirm && platform::Terminal().StdinIsTerminal()) {
    std::string again;
    const bool same = ReadSecret("Repeat the password: ", again) && again == password;
    // Wiped before the comparison's outcome is acted on, so both paths are covered.
    SecureWipe(again);
    if (!same) {
      SecureWipe(password);
      return Usage("the passwords differ");
    }
  }
  // The password now lives on inside params, which must last until Run returns and is wiped after
  // it.
  std::string params = StringParam("email", email) + "," + StringParam("password", password);
  SecureWipe(password);
  const int code = session.Run(method, params, [&](const std::string& result) {
    return session.OkFalseExit(result, true) == kExitOk ? Printed("signed in as " + email + "\n")
                                                        : kExitErrorReply;
  });
  SecureWipe(params);
  return code;
}

int RunCommand(const Options& options) {
  Session session(options);
  const std::string& cmd = options.command;
  const std::vector<std::string>& args = options.args;
  // A wrong number of arguments makes a branch below fail its test, and the command falls through
  // to the "wrong arguments" message at the end.
  const auto arity = [&](std::size_t min, std::size_t max) {
    return args.size() >= min && args.size() <= max;
  };
  // Checked once for all other commands, which would otherwise ignore these options silently.
  if (cmd != "connect" && cmd != "disconnect" && (!options.wait.empty() || options.timeoutGiven)) {
    return Usage("--wait and --timeout belong to connect and disconnect");
  }
  if (cmd == "status" && arity(0, 0)) {
    return session.Run("GET /ui/status", "",
                       [](const std::string& r) { return Printed(FormatStatus(r)); });
  }
  if (cmd == "connect" && arity(0, 0)) {
    return RunTunnelCommand(session, options, "Connect", "connected", "connect requested\n");
  }
  if (cmd == "disconnect" && arity(0, 0)) {
    return RunTunnelCommand(session, options, "Disconnect", "disconnected",
                            "disconnect requested\n");
  }
  if (cmd == "login" && arity(1, 1)) {
    return RunCredentialCommand(session, "POST /ui/login", args[0], false);
  }
  if (cmd == "register" && arity(1, 1)) {
    return RunCredentialCommand(session, "POST /ui/register", args[0], true);
  }
  if (cmd == "is-registered" && arity(1, 1)) {
    return session.Run(
        "GET /ui/is-registered", StringParam("email", args[0]), [](const std::string& r) {
          const bool yes = Field(r, "registered") == "true";
          return Printed(Field(r, "email") + (yes ? " is registered\n" : " is not registered\n"));
        });
  }
  if (cmd == "reset-start" && arity(1, 1)) {
    return session.Run("POST /ui/password-reset/start", StringParam("email", args[0]),
                       [&](const std::string& r) {
                         // A well-formed reply can still refuse the request with "ok":false; the
                         // fields below are read only when it does not.
                         if (session.OkFalseExit(r, true) != kExitOk) {
                           return kExitErrorReply;
                         }
                         return Printed("code sent to " + Field(r, "masked_email") +
                                        "; request id " + Field(r, "request_id") + " (expires in " +
                                        Field(r, "expires_in_seconds") + " s)\n");
                       });
  }
  // Three arguments are let in only so that a code typed on the command line gets its own
  // explanation instead of the general usage message.
  if (cmd == "reset-confirm" && arity(2, 3)) {
    if (args.size() == 3) {
      return Usage("the code is read from the terminal or stdin, never from the command line");
    }
    std::string code;
    std::string password;
    // The order matters for piped input: the first line is the code and the second the new
    // password. If the code cannot be read, the password is not asked for.
    if (!ReadSecret("Reset code: ", code) || !ReadSecret("New password: ", password)) {
      SecureWipe(code);
      return Usage("the code and the new password are read from the terminal or stdin");
    }
    std::string params = StringParam("email", args[0]) + "," + StringParam("request_id", args[1]) +
                         "," + StringParam("code", code) + "," +
                         StringParam("new_password", password);
    SecureWipe(code);
    SecureWipe(password);
    const int exit =
        session.Run("POST /ui/password-reset/confirm", params, [&](const std::string& r) {
          return session.OkFalseExit(r, true) == kExitOk ? Printed("password reset complete\n")
                                                         : kExitErrorReply;
        });
    SecureWipe(params);
    return exit;
  }
  if (cmd == "logout" && arity(0, 0)) {
    return session.Run("POST /ui/logout", "",
                       [](const std::string&) { return Printed("signed out\n"); });
  }
  if (cmd == "locations" && arity(0, 0)) {
    return session.Run("GET /ui/locations", "",
                       [](const std::string& r) { return Printed(FormatLocations(r)); });
  }
  if (cmd == "select" && arity(1, 1)) {
    return session.Run(
        "POST /ui/select-location", StringParam("server_id", args[0]), [&](const std::string&) {
          return Printed("selected " + args[0] + "; the tunnel is down until the next connect\n");
        });
  }
  if (cmd == "logs" && arity(0, 1)) {
    std::string params;
    if (!args.empty()) {
      std::uint32_t n = 0;
      if (!ParseSeconds(args[0], n)) {
        return Usage("logs wants a line count");
      }
      // Sent as a JSON number without quotes: "logs 50" gives "limit":50. Without an argument
      // params stays empty and the service picks the count.
      params = "\"limit\":" + std::to_string(n);
    }
    return session.Run("GET /ui/logs", params,
                       [](const std::string& r) { return Printed(FormatLogs(r)); });
  }
  if (cmd == "account-url" && arity(0, 0)) {
    return session.Run("GET /ui/account-page-url", "", [&](const std::string& r) {
      return session.OkFalseExit(r, true) == kExitOk ? Printed(Field(r, "account_url") + "\n")
                                                     : kExitErrorReply;
    });
  }
  if (cmd == "stop-service" && arity(0, 0)) {
    return session.Run("StopService", "", [](const std::string& r) {
      // The result is compared as raw JSON, so only a literal true counts as stopped.
      if (r != "true") {
        Err("veltvpnctl: the service did not report stopped in time\n");
        return kExitErrorReply;
      }
      return Printed("service stopped\n");
    });
  }
  if (cmd == "call" && arity(1, 2)) {
    std::string params;
    if (args.size() == 2) {
      std::string inner = TrimAsciiWhitespace(args[1]);
      if (inner.size() < 2 || inner.front() != '{' || inner.back() != '}') {
        return Usage("JSON-PARAMS must be an object");
      }
      // BuildRequest adds braces of its own, so the outer pair is removed: {"limit":5} becomes
      // "limit":5. Only the first and last characters are checked; the text between them is sent
      // as typed.
      params = inner.substr(1, inner.size() - 2);
    }
    std::string reply;
    if (!session.Call(args[0], params, reply)) {
      return kExitUnreachable;
    }
    std::string result;
    if (options.json) {
      if (!session.Result(reply, result)) {
        return kExitErrorReply;
      }
      return Printed(result + "\n");
    }
    // Without --json the whole reply line is printed, an error reply included, and only the exit
    // code tells the two apart.
    Out(reply + "\n");
    std::string error;
    return TopLevelMember(reply, "error", error) && error != "null" ? kExitErrorReply : kExitOk;
  }
  // Reached by a known command whose argument count fitted no branch above.
  if (Commands().count(cmd) > 0) {
    return Usage("wrong arguments; usage: veltvpnctl " + std::string(Commands().at(cmd).synopsis));
  }
  return Usage("unknown command '" + cmd + "'");
}

}  // namespace
}  // namespace veltvpn::ctl

int main(int argc, char** argv) {
  using namespace veltvpn::ctl;
  Options options;
  int exitCode = kExitOk;
  if (!ParseArgs(argc, argv, options, exitCode)) {
    return exitCode;
  }
  if (options.command.empty()) {
    // Help that was asked for goes to stdout with exit code 0; a missing command gets the same
    // text on stderr and counts as a usage error.
    PrintUsage(options.help ? stdout : stderr);
    return options.help ? kExitOk : kExitUsage;
  }
  // Must come before the help branch, because PrintCommandHelp looks the name up with at().
  if (Commands().count(options.command) == 0) {
    return Usage("unknown command '" + options.command + "'");
  }
  // Help wins over running the command, whatever arguments came with it, and nothing is sent to
  // the service.
  if (options.help) {
    PrintCommandHelp(options.command);
    return kExitOk;
  }
  const int code = RunCommand(options);
  static_cast<void>(std::fflush(stdout));
  return code;
}
