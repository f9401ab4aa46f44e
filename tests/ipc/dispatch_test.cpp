/*
 * Feeds raw request strings to the dispatcher and compares whole reply strings, so key order,
 * spacing and escaping are all pinned. The cases cover how the id and method are picked out of the
 * text, the replies for a missing or unknown method, and an exception thrown below a method. Each
 * test first sets up an IpcWorld; the last one also swaps in a file port that throws.
 */
#include "ipc/dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/file_range.h"
#include "platform/port.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

// The message is inserted as it stands, so it must need no JSON escaping.
std::string Error(int id, const std::string& message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"result\":null,\"error\":{\"message\":\"" + message + "\"}}";
}

TEST(DispatchIpcRequest, IdMethodAndTheErrorReplies) {
  const IpcWorld world;
  struct Case {
    const char* request;
    std::string reply;
  } cases[] = {
      {R"({"id":5})", Error(5, "IPC: missing method")},
      {R"({"id":5,"method":"getstate"})", Error(5, "IPC: unknown method")},
      {R"({"id":-3,"method" : "GetState"})", Error(-3, "IPC: missing method")},
      {R"({"id":"7","method":7})", Error(0, "IPC: missing method")},
      {R"({"method":"Nope"})", Error(0, "IPC: unknown method")},
      {R"({"id":2147483647,"method":"Connect "})", Error(2147483647, "IPC: unknown method")},
      {"", Error(0, "IPC: missing method")},
      // Keys are found wherever they stand, first occurrence first.
      {R"({"params":{"id":9,"method":"x"},"id":1,"method":"GetState"})",
       Error(9, "IPC: unknown method")},
  };
  // An id that is absent or quoted, such as "7", is answered as 0. A blank before the colon hides
  // the method key, and the trailing blank in "Connect " makes the name unknown.
  for (const Case& c : cases) {
    EXPECT_EQ(DispatchIpcRequest(c.request), c.reply) << c.request;
  }
  EXPECT_TRUE(world.log.Lines().empty()) << "nothing is logged per request";
}

TEST(DispatchIpcRequest, BlankAfterTheColonStillRuns) {
  const IpcWorld world;
  const std::string reply = DispatchIpcRequest(R"({"id":3,"method": "Disconnect"})");
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":3,"result":true,"error":null})");
}

// A method that throws ends as an error reply carrying the exception's text.
class ThrowingFileRange final : public platform::FileRangePort {
 public:
  bool FileSize(const std::u16string& /*path*/, std::uint64_t& /*size*/) override {
    // The quotes in the text show that the exception's message is escaped when it goes into the
    // reply.
    throw std::runtime_error("disk \"gone\"");
  }
  bool ReadRange(const std::u16string& /*path*/, std::uint64_t /*offset*/, std::uint32_t /*length*/,
                 std::string& /*out*/) override {
    return false;
  }
};

TEST(DispatchIpcRequest, AnExceptionBecomesTheErrorReplyWithTheRequestId) {
  const IpcWorld world;
  ThrowingFileRange throwing;
  const platform::ScopedPortOverride<platform::FileRangePort> o(throwing);
  EXPECT_EQ(DispatchIpcRequest(R"({"id":11,"method":"GetRecentLogs"})"),
            R"({"jsonrpc":"2.0","id":11,"result":null,"error":{"message":"disk \"gone\""}})");
}

}  // namespace
}  // namespace veltvpn::testing
