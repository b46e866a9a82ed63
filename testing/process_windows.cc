// Running programs from tests on Windows.

#include <windows.h>

#include <cstdio>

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

// Windows has no device on which every write fails, and a non-blocking
// anonymous pipe is not what Windows programs are handed.
bool canArrange(Streams streams) {
  return streams != Streams::kOutDeviceFull && streams != Streams::kMergedSlowPipe;
}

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
  // A job that kills what it holds when its last handle closes: when this
  // program ends, however it ends, the child ends too.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job != nullptr) {
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  if (::CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED, nullptr, dir.wstring().c_str(), &start, &child)) {
    if (job != nullptr) ::AssignProcessToJobObject(job, child.hProcess);
    ::ResumeThread(child.hThread);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kRunTimeout).count();
    if (::WaitForSingleObject(child.hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
      run.timedOut = true;
      ::TerminateProcess(child.hProcess, 1);
      ::WaitForSingleObject(child.hProcess, INFINITE);
    }
    DWORD status = 0;
    if (::GetExitCodeProcess(child.hProcess, &status)) run.status = static_cast<int>(status);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
  }
  closeHandle(job);
  closeHandle(out);
  closeHandle(err);
  closeHandle(pipeWrite);
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

bool makeFifo(const std::filesystem::path&) { return false; }

// Windows keeps no way for a program to drop a file from its cache.
void dropFromCache(const std::filesystem::path&) {}

bool serveFifo(const std::filesystem::path&, std::string, FifoServer*, std::size_t,
               std::chrono::milliseconds) {
  return false;
}

void stopFifo(FifoServer*) {}

// No helper removes it after a killed test here: ScratchDir's removal does.
std::filesystem::path scratchRoot() {
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace bookcheck
