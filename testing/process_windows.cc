// Running programs from tests on Windows.

#include <windows.h>

#include "testing/book_maker.h"
#include "testing/process.h"

namespace bookcheck {

namespace {

HANDLE createForWriting(const std::filesystem::path& path, SECURITY_ATTRIBUTES* inherit) {
  return ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void closeHandle(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

}  // namespace

// Windows has no device on which every write fails.
bool canArrange(Streams streams) { return streams != Streams::kOutDeviceFull; }

RunResult runProgram(const std::filesystem::path& program, const std::filesystem::path& dir,
                     Streams streams, const std::vector<std::string>& args) {
  ScratchDir capture;
  std::filesystem::path outPath = capture.path / "out";
  std::filesystem::path errPath = capture.path / "err";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = createForWriting(outPath, &inherit);
  HANDLE err = createForWriting(errPath, &inherit);
  HANDLE pipeRead = nullptr;
  HANDLE pipeWrite = nullptr;
  if (!::CreatePipe(&pipeRead, &pipeWrite, &inherit, 0)) return {};
  ::CloseHandle(pipeRead);

  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = out;
  start.hStdError = streams == Streams::kMerged ? out : err;
  if (streams == Streams::kOutClosed) start.hStdOutput = INVALID_HANDLE_VALUE;
  if (streams == Streams::kErrClosed) start.hStdError = INVALID_HANDLE_VALUE;
  if (streams == Streams::kInClosed) start.hStdInput = INVALID_HANDLE_VALUE;
  if (streams == Streams::kOutNoReader) start.hStdOutput = pipeWrite;
  if (streams == Streams::kErrNoReader) start.hStdError = pipeWrite;

  std::wstring command = L"\"" + program.wstring() + L"\"";
  for (const std::string& arg : args)
    command += L" \"" + std::filesystem::path(arg).wstring() + L"\"";
  PROCESS_INFORMATION child{};
  RunResult run;
  if (::CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, dir.wstring().c_str(), &start, &child)) {
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    if (::GetExitCodeProcess(child.hProcess, &status)) run.status = static_cast<int>(status);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
  }
  closeHandle(out);
  closeHandle(err);
  closeHandle(pipeWrite);
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

bool makeFifo(const std::filesystem::path&) { return false; }

bool startSlowWriter(const std::filesystem::path&, std::string, std::size_t,
                     std::chrono::milliseconds, std::thread*) {
  return false;
}

}  // namespace bookcheck
