// CPipeService and CNamedPipe on a Unix domain socket. (Filled in by the pipe work.)
#include "frame/host/zodivev.h"

struct CNamedPipe::State {};
CNamedPipe::CNamedPipe() : state_(new State) {}
CNamedPipe::~CNamedPipe() { delete state_; }
int CNamedPipe::IsConnected() { return 0; }
int CNamedPipe::ReadString(char*, int) { return 0; }
int CNamedPipe::WriteString(char*) { return 0; }
int CNamedPipe::Disconnect() { return 0; }

struct CPipeService::State {};
CPipeService::CPipeService(const char* moduleName, const char*)
    : CHostService(moduleName), state_(new State) {}
CPipeService::~CPipeService() { delete state_; }
CNamedPipe* CPipeService::Pipe() { return &pipe_; }
int CPipeService::WaitForConn() { return 0; }
int CPipeService::WaitForDisconn(int) { return 0; }
