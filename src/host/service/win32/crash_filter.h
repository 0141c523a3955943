// The crash marker's unhandled-exception filter, installed by ServiceRunCrashScope.
#pragma once

#include <windows.h>

namespace host {

// Records the exception code (0 without a record) in the published crash marker, then answers
// what the previously installed filter answers, or EXCEPTION_CONTINUE_SEARCH without one.
LONG WINAPI serviceRunExceptionFilter(EXCEPTION_POINTERS* pointers);

}  // namespace host
