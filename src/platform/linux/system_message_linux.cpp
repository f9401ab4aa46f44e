/*
 * Turns numeric Windows error codes into the English sentence Windows prints for them, on a system
 * that has no such lookup of its own. Callers reach the one shared object through
 * NativeSystemMessage and hand MessageForCode a code and a string to fill. The lookup walks a
 * constant table compiled into the program, so it keeps no state between calls and needs no
 * set-up.
 */
#include <cstdint>
#include <string>

#include "platform/system_message.h"

namespace veltvpn::platform {
namespace {

struct SystemText {
  std::uint32_t code;
  // A UTF-16 literal with static storage, so entries own nothing and need no clean-up.
  const char16_t* text;
};

// The English texts Windows gives for the codes this service logs, with the
// CR LF Windows ends them with, so a Linux log reads like a Windows one.
constexpr SystemText kTexts[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {111, u"The file name is too long.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {231, u"All pipe instances are busy.\r\n"},
    {232, u"The pipe is being closed.\r\n"},
    {233, u"No process is on the other end of the pipe.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {535, u"There is a process on other end of the pipe.\r\n"},
    {1051,
     u"A stop control has been sent to a service that other running services are dependent "
     u"on.\r\n"},
    {1052, u"The requested control is not valid for this service.\r\n"},
    {1053, u"The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1056, u"An instance of the service is already running.\r\n"},
    {1058,
     u"The service cannot be started, either because it is disabled or because it has no "
     u"enabled devices associated with it.\r\n"},
    {1060, u"The specified service does not exist as an installed service.\r\n"},
    {1061, u"The service cannot accept control messages at this time.\r\n"},
    {1062, u"The service has not been started.\r\n"},
    {1063, u"The service process could not connect to the service controller.\r\n"},
    {1072, u"The specified service has been marked for deletion.\r\n"},
    {1073, u"The specified service already exists.\r\n"},
    {1168, u"Element not found.\r\n"},
    {5010, u"The object already exists.\r\n"},
};

class LinuxSystemMessage final : public SystemMessagePort {
 public:
  // Returns true with the caller's string replaced by the table text, line ending included. Code 5
  // yields "Access is denied." plus CR LF; code 4 has no entry, so the result is false and an
  // empty string.
  bool MessageForCode(std::uint32_t code, std::u16string& text) override {
    // A linear scan, so the table's order does not affect the result; if a code were listed twice,
    // the first entry would win.
    for (const SystemText& entry : kTexts) {
      if (entry.code == code) {
        text = entry.text;
        return true;
      }
    }
    // Clearing here keeps text from an earlier lookup from passing for the message of an unknown
    // code.
    text.clear();
    return false;
  }
};

}  // namespace

SystemMessagePort& NativeSystemMessage() {
  // Built on the first call and kept until the program ends, so callers may hold the reference but
  // must not delete it.
  static LinuxSystemMessage instance;
  return instance;
}

}  // namespace veltvpn::platform
