// Child processes of a test: a program run to its end, the way a person or a
// script would run it, with what it printed collected; and a process left
// running in the background. (Peers on the private bus are started by
// PrivateBus::start_peer, which also waits for their bus name.)
#pragma once

#include <string>
#include <vector>

struct ToolRun {
  int exit_status = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

// Runs argv to its end (argv[0] looked up in PATH if it has no slash). The
// child inherits the environment, so it sees the test's StandinEnvironment
// and private bus. A failure to start it is a test failure.
ToolRun run_program(const std::vector<std::string> &argv);

// tool: the path of the executable (OPTICS_CTL, FOCUSCTL… as the build
// defines them), run with these arguments.
ToolRun run_tool(const std::string &tool, const std::vector<std::string> &arguments);

// The lines of text, without their line breaks.
std::vector<std::string> lines_of(const std::string &text);

// A process started in the background, in a process group of its own. When
// the test ends, passed or failed, the group is killed and the process
// reaped.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string> &argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Whether it has exited (without waiting); then *exit_status is its exit
  // status, or -1 when it was ended by a signal.
  bool finished(int *exit_status);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
};
