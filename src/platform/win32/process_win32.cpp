/*
 * Runs a command line to its end without a console window and collects its exit code, standard
 * output and standard error. Two pipes are made first, then a list of the handles the child may
 * inherit, then the process. The parent drops its own write ends before it reads, drains both
 * pipes at the same time and only then waits for the process.
 */
#include <windows.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace veltvpn::platform {
namespace {

constexpr DWORD kChunkBytes = 4096;

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  // For calls that fill in a handle. It overwrites the stored value without closing it, so the
  // object must be empty.
  HANDLE* out() { return &h_; }
  void Reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
    }
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

void ReadAll(HANDLE pipe, std::string& bytes) {
  std::array<char, kChunkBytes> chunk{};
  for (;;) {
    DWORD got = 0;
    // Once the last write end is closed and the pipe is empty, ReadFile fails with a broken pipe,
    // which is the normal end here. Other read errors end the loop in the same way and keep what
    // was read so far.
    if (!ReadFile(pipe, chunk.data(), kChunkBytes, &got, nullptr) || got == 0) {
      return;
    }
    bytes.append(chunk.data(), got);
  }
}

bool MakePipe(OwnedHandle& read, OwnedHandle& write) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  sa.lpSecurityDescriptor = nullptr;
  if (!CreatePipe(read.out(), write.out(), &sa, 0)) {
    return false;
  }
  // CreatePipe makes both ends inheritable; the reading end belongs to the parent alone, so the
  // flag is taken off it again.
  return SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0) != FALSE;
}

bool IsInheritable(HANDLE h) {
  DWORD flags = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetHandleInformation(h, &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Only the pipes (and standard input) go to the child: with every inheritable
// handle passed, a child started at the same moment by another thread could
// hold this run's pipe open and keep its reader waiting.
class HandleList {
 public:
  bool Init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    // This first call is expected to fail: it only reports the size needed for one attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return false;
    }
    // The list stores a pointer to the handle array, not a copy. handles_ is a member for that
    // reason and must stay unchanged until the list is deleted.
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
  }
  ~HandleList() {
    if (list_ != nullptr) {
      DeleteProcThreadAttributeList(list_);
    }
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class Win32Process final : public ProcessPort {
 public:
  bool RunCaptured(const std::u16string& commandLine, std::uint32_t& exitCode,
                   std::string& stdoutBytes, std::string& stderrBytes) override {
    exitCode = 0;
    stdoutBytes.clear();
    stderrBytes.clear();
    OwnedHandle outRead;
    OwnedHandle outWrite;
    OwnedHandle errRead;
    OwnedHandle errWrite;
    if (!MakePipe(outRead, outWrite) || !MakePipe(errRead, errWrite)) {
      return false;
    }
    const HANDLE stdIn = GetStdHandle(STD_INPUT_HANDLE);
    std::vector<HANDLE> inherited{outWrite.get(), errWrite.get()};
    // Process creation fails if the list names a handle that is not inheritable, so standard input
    // is added only after this check.
    if (IsInheritable(stdIn)) {
      inherited.push_back(stdIn);
    }
    HandleList handleList;
    if (!handleList.Init(inherited)) {
      return false;
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = stdIn;
    si.StartupInfo.hStdOutput = outWrite.get();
    si.StartupInfo.hStdError = errWrite.get();
    si.lpAttributeList = handleList.get();
    // CreateProcessW may modify the command line in place, so it gets a writable, terminated copy.
    std::wstring buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &si.StartupInfo, &pi);
    // While the parent holds a write end, its own reads would not see the end of the stream, so
    // both are closed before reading starts.
    outWrite.Reset();
    errWrite.Reset();
    if (!started) {
      return false;
    }
    const OwnedHandle process(pi.hProcess);
    const OwnedHandle thread(pi.hThread);
    // stderr on a thread of its own while stdout is read here: a child that
    // fills one pipe before it closes the other cannot stall either side.
    std::thread errReader([&] { ReadAll(errRead.get(), stderrBytes); });
    ReadAll(outRead.get(), stdoutBytes);
    // The thread writes to stderrBytes and uses errRead by reference, so it must end before this
    // method returns. No lock is needed as long as the caller passes two different strings.
    errReader.join();
    // Closed pipes do not prove that the child has exited, and the exit code is final only after
    // this wait. A nonzero code still counts as a successful run.
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code)) {
      exitCode = code;
    }
    return true;
  }
};

}  // namespace

ProcessPort& NativeProcess() {
  static Win32Process process;
  return process;
}

}  // namespace veltvpn::platform
