// Runs a program to its end with its standard output and error captured in
// files (so neither can fill a pipe), for tests that drive the real binaries.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tessary::testing_support {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `binary` with `args`; argv[0] is `program_name`. Standard input is
// the null device; the environment is this process's. `while_running`, when
// given, is called with the child's pid before it is waited for.
inline ProgramRun run_program(const std::string& binary, const std::vector<std::string>& args,
                              const std::string& program_name,
                              const std::function<void(pid_t)>& while_running = {}) {
  std::string dir = ::testing::TempDir() + "orchrun-XXXXXX";
  EXPECT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string out_path = dir + "/out";
  const std::string err_path = dir + "/err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv_text{program_name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ProgramRun run;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "cannot start " << binary;
  if (spawned == 0) {
    if (while_running) while_running(pid);
    int wait_status = 0;
    EXPECT_EQ(::waitpid(pid, &wait_status, 0), pid);
    if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  }
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

}  // namespace tessary::testing_support
