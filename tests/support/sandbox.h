// Test isolation: every test gets its own namespace, registry file and database, and leaves
// nothing behind. Child processes inherit them through the environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavmux::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Namespace() const { return namespace_; }
  const std::string& Directory() const { return directory_; }  // a fresh temporary directory
  std::string RegistryPath() const { return directory_ + "/registry.reg"; }
  std::string DatabasePath() const { return directory_ + "/peripherals.db"; }

  // Replaces the registry file with `text` (regedit format).
  void WriteRegistry(const std::string& text) const;
  // Names of the namespace's objects now in the object directory (without the "NS." prefix).
  std::vector<std::string> SharedObjects() const;
  // Path of the namespace's object NAME in the object directory.
  std::string ObjectPath(const std::string& name) const;

 private:
  std::string namespace_;
  std::string directory_;
  std::vector<std::pair<std::string, std::string>> savedEnvironment_;
};

// A child process with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int outputFd = -1;
  std::string pending;  // output read but not yet returned as a line
};

// Starts `argv` (argv[0] is a path) with this process's environment plus `extraEnvironment`
// entries ("NAME=value"). Fails the test when it cannot start.
Child Spawn(const std::vector<std::string>& argv,
            const std::vector<std::string>& extraEnvironment = {});
// The next line of the child's output without its newline; "" on end of output or when
// timeoutMs passes (then *timedOut is set when given).
std::string ReadLine(Child& child, int timeoutMs, bool* timedOut = nullptr);
// Starts `argv` and collects the lines it prints before "done" (or its end, or a 10 s
// silence); *exitCode receives what WaitExit gives.
std::vector<std::string> RunUntilDone(const std::vector<std::string>& argv, int* exitCode);
// Waits for the child: its exit code, -signal when a signal ended it, or -1000 when
// timeoutMs passed (the child is then killed and reaped).
int WaitExit(Child& child, int timeoutMs);
void Kill(Child& child, int signal);

// Path of a program built in this tree (e.g. "tests/platform/platform_child").
std::string BuiltProgram(const std::string& relativePath);

}  // namespace tavmux::test
