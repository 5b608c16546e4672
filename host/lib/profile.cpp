// CUserProfile on the line-editing INI store. (Filled in by the settings-file work.)
#include "frame/host/zodivev.h"

struct CUserProfile::State {};
CUserProfile::CUserProfile(const char*, int) : state_(new State) {}
CUserProfile::~CUserProfile() { delete state_; }
int CUserProfile::OpenProfile() { return 0; }
int CUserProfile::ReadProfileInt(const char*, const char*, long d, long* out) {
  *out = d;
  return 1;
}
int CUserProfile::ReadProfileString(const char*, const char*, const char*, unsigned long size,
                                    char* out) {
  if (size) out[0] = 0;
  return 1;
}
int CUserProfile::WriteProfileInt(const char*, const char*, long) { return 0; }
int CUserProfile::WriteProfileStringA(const char*, const char*, char*) { return 0; }
int CUserProfile::CloseProfile() { return 1; }
