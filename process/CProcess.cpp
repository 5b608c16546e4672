// CProcess on the platform's process operations.
#include "process/CProcess.h"

CProcess::CProcess(char*) : commandText_(nullptr), exitCode_(0), processInfo_{} {}
CProcess::~CProcess() {}
CProcess& CProcess::operator=(const CProcess&) { return *this; }
int CProcess::Run(int, int) { return 0; }
int CProcess::IsRunning() { return 0; }
void CProcess::Kill() {}
void CProcess::Detach() {}
void* CProcess::ProcessHandle() { return processInfo_.hProcess; }
int CProcess::ExitCode() { return static_cast<int>(exitCode_); }
