// SPDX-License-Identifier: Apache-2.0
// Preloaded into the host by the link tests: each process start waits
// ORVALDIX_TEST_SPAWN_DELAY_MS (default 300) before it happens, so that the
// handling of an event outlasts the pause before its ACK however fast the
// machine, as a slow disk or a busy system would make it. The two entries
// are exported in spite of the build's hidden default, or nothing would
// take their place.
#include <dlfcn.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void Delay() {
  const char* text = std::getenv("ORVALDIX_TEST_SPAWN_DELAY_MS");
  const long ms = text != nullptr ? std::atol(text) : 300;
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);

}  // namespace

extern "C" [[gnu::visibility("default")]] int posix_spawn(pid_t* pid, const char* path,
                                                          const posix_spawn_file_actions_t* actions,
                                                          const posix_spawnattr_t* attr,
                                                          char* const argv[], char* const envp[]) {
  static SpawnFn real = reinterpret_cast<SpawnFn>(dlsym(RTLD_NEXT, "posix_spawn"));
  Delay();
  return real(pid, path, actions, attr, argv, envp);
}

extern "C" [[gnu::visibility("default")]] int posix_spawnp(
    pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static SpawnFn real = reinterpret_cast<SpawnFn>(dlsym(RTLD_NEXT, "posix_spawnp"));
  Delay();
  return real(pid, file, actions, attr, argv, envp);
}
