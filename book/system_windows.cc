// The table of Windows functions (system_windows.h), filled with the
// system's own.

#include "book/system_windows.h"

namespace bookcheck {

WindowsCalls windowsCalls = {
    .createFile = ::CreateFileW,
    .closeHandle = ::CloseHandle,
    .readFile = ::ReadFile,
    .reopenFile = ::ReOpenFile,
    .createIoCompletionPort = ::CreateIoCompletionPort,
    .getQueuedCompletionStatus = ::GetQueuedCompletionStatus,
    .cancelIoEx = ::CancelIoEx,
    .getFileType = ::GetFileType,
    .getFileInformation = ::GetFileInformationByHandle,
    .getFileSize = ::GetFileSizeEx,
    .setFilePointer = ::SetFilePointerEx,
    .getStdHandle = ::GetStdHandle,
    .getConsoleMode = ::GetConsoleMode,
    .writeConsole = ::WriteConsoleW,
    .writeFile = ::WriteFile,
    .sleep = ::Sleep,
    .createThread = ::CreateThread,
    .waitForSingleObject = ::WaitForSingleObject,
};

}  // namespace bookcheck
