/*
 * Runs programs as child processes for the tests and hands back how they ended and what they
 * printed. StartTool forks with standard output and error sent to numbered files, FinishTool
 * waits, reads those files and deletes them, and RunTool does one after the other. Each Started is
 * therefore finished once, and its output can be had only after the process has ended. The rest
 * builds on this pair or supplies file, text and registry helpers.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

namespace tavmux::test {

namespace {

int counter = 0;

}  // namespace

void SleepMs(int ms) {
  // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second or
  // more.
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

std::string TavmuxPath() { return BuiltProgram("tools/tavmux"); }
std::string BackendPath() { return BuiltProgram("tools/backend/tavmux"); }

Started StartTool(const std::vector<std::string>& argv, const std::string& directory,
                  const std::string& stdinPath, const std::vector<std::string>& environment) {
  Started started;
  // Counted before the fork, so parent and child agree on the file names and later runs in the
  // same directory get their own.
  ++counter;
  started.outPath = directory + "/run" + std::to_string(counter) + ".out";
  started.errPath = directory + "/run" + std::to_string(counter) + ".err";
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return started;
  }
  if (pid == 0) {
    // Opening a FIFO here blocks until a writer opens it; being in the child, that does not hold
    // up the test.
    const int in = open(stdinPath.c_str(), O_RDONLY);
    const int out = open(started.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(started.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  started.pid = pid;
  return started;
}

// Polls every 5 ms so that a hanging program can be killed at the time-out.
ToolResult FinishTool(Started& started, int timeoutMs) {
  ToolResult result;
  int status = 0;
  int waited = 0;
  for (;;) {
    const pid_t done = waitpid(started.pid, &status, WNOHANG);
    if (done == started.pid) break;
    if (waited >= timeoutMs) {
      kill(started.pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends and reaps the child.
      waitpid(started.pid, &status, 0);
      result.code = -1000;
      break;
    }
    SleepMs(5);
    waited += 5;
  }
  if (result.code != -1000) {
    // Exit 3 gives 3, death by SIGTERM gives -15.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  result.out = ReadWholeFile(started.outPath);
  result.err = ReadWholeFile(started.errPath);
  unlink(started.outPath.c_str());
  unlink(started.errPath.c_str());
  started.pid = -1;
  return result;
}

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& directory,
                   const std::string& stdinPath, const std::vector<std::string>& environment) {
  Started started = StartTool(argv, directory, stdinPath, environment);
  return FinishTool(started);
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

Simulator StartSimulator(const std::string& socketPath, const std::vector<std::string>& arguments) {
  Simulator sim;
  sim.socketPath = socketPath;
  test::StartSim(sim.child, {.socketPath = socketPath, .extra = arguments, .mapAs = "LPT1"});
  return sim;
}

void StopSimulator(Simulator& sim) {
  test::StopSim(sim.child);
}

ToolResult InterruptMidInput(const std::vector<std::string>& argv, const std::string& directory,
                             const std::string& saveDir, int signal,
                             const std::vector<std::string>& environment) {
  const std::string fifo = directory + "/endless";
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
  // The shell's $0 is the FIFO path. exec lets sleep keep the shell's pid and hold the write end
  // open, so the reader meets no end of file.
  Started writer = StartTool({"/bin/sh", "-c", "echo start > \"$0\"; exec sleep 30 > \"$0\"", fifo}, directory);
  Started tool = StartTool(argv, directory, fifo, environment);
  // Waits at most about 5 s; `saveDir` must exist, or is_empty throws.
  for (int k = 0; k < 1000 && std::filesystem::is_empty(saveDir); ++k) SleepMs(5);
  SleepMs(100);
  kill(tool.pid, signal);
  ToolResult result = FinishTool(tool, 10000);
  // Without this, finishing the writer would last until its sleep runs out.
  kill(writer.pid, SIGTERM);
  FinishTool(writer);
  unlink(fifo.c_str());
  return result;
}

void ExpectClosedThenEnded(const std::string& tracePath, const std::string& channel) {
  const std::string log = ReadWholeFile(tracePath);
  const auto closed = log.find("host> CloseChannel " + channel);
  const auto exited = log.find("host> Exit");
  EXPECT_NE(closed, std::string::npos) << log;
  EXPECT_NE(exited, std::string::npos) << log;
  EXPECT_LT(closed, exited);
}

// A dword is hexadecimal: 00000032 is 50.
std::string EnumeratingRegistry() {
  return "REGEDIT4\n\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport\\MLC]\n"
         "\"Enumerate\"=dword:00000001\n"
         "\"MinPollInterval\"=dword:00000032\n"
         "\"MaxPollInterval\"=dword:00000032\n";
}

// A file that cannot be opened reads as an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(static_cast<bool>(out)) << path;
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Byte 250 is 250 and byte 251 is 0 again, so data displaced by 256 bytes does not match.
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(k % 251);
  return bytes;
}

}  // namespace tavmux::test
