// Running programs from tests on Windows.

#include <windows.h>

#include <cstdio>
#include <thread>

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

// Makes a pipe whose write end, which a child is to inherit, is in
// PIPE_NOWAIT mode: a write to it that finds it full takes what fits, maybe
// nothing, and returns at once. The read end stays in this program. Returns
// false, making nothing, on failure.
bool makeNoWaitPipe(SECURITY_ATTRIBUTES* inherit, HANDLE* read, HANDLE* write) {
  if (!::CreatePipe(read, write, inherit, 0)) return false;
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!::SetHandleInformation(*read, HANDLE_FLAG_INHERIT, 0) ||
      !::SetNamedPipeHandleState(*write, &mode, nullptr, nullptr)) {
    ::CloseHandle(*read);
    ::CloseHandle(*write);
    return false;
  }
  return true;
}

// Reads "pipe" until every write end is closed, a piece at a time with a
// short pause between pieces, after reading nothing for "stall".
std::string readSlowly(HANDLE pipe, std::chrono::milliseconds stall) {
  std::this_thread::sleep_for(stall);
  std::string all;
  char piece[16384];
  DWORD got = 0;
  while (::ReadFile(pipe, piece, sizeof piece, &got, nullptr) || got > 0) {
    all.append(piece, got);
    ::Sleep(1);
  }
  return all;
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
  bool piped = streams == Streams::kMergedSlowPipe || streams == Streams::kMergedStalledPipe;
  HANDLE slowRead = nullptr;
  HANDLE slowWrite = nullptr;
  if (piped && !makeNoWaitPipe(&inherit, &slowRead, &slowWrite)) return {};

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
  if (piped) start.hStdOutput = start.hStdError = slowWrite;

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
    // Read from a thread of its own, so that the wait below bounds the run
    // however the reader fares: once the child has ended, or been ended,
    // no write end is left open and the reader sees the pipe's end.
    std::thread reader;
    if (piped) {
      closeHandle(slowWrite);
      slowWrite = nullptr;
      auto stall = streams == Streams::kMergedStalledPipe ? std::chrono::milliseconds(kPipeStall)
                                                          : std::chrono::milliseconds(0);
      reader = std::thread([&run, slowRead, stall] { run.out = readSlowly(slowRead, stall); });
    }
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
    if (reader.joinable()) reader.join();
  }
  closeHandle(job);
  closeHandle(out);
  closeHandle(err);
  closeHandle(pipeWrite);
  closeHandle(slowRead);
  closeHandle(slowWrite);
  if (!piped) run.out = readFile(outPath);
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
