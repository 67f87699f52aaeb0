// The shell's command language over a connected shell, as the read loop runs it; input lines for
// the prompts come from a pipe.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_cli.h"
#include "shell_test_util.h"

namespace shelltest {

class Commands {
 public:
  Commands() {
    EXPECT_EQ(libcommand_initialize(kGlobalMode), 0);
    EXPECT_EQ(register_all_commands(), 0);
    if (pipe(fds_) == 0) {
      in_ = fdopen(fds_[0], "r");
      mgmt_set_input(in_);
    }
  }
  ~Commands() {
    mgmt_set_input(nullptr);
    if (in_ != nullptr) std::fclose(in_);
    if (fds_[1] >= 0) close(fds_[1]);
    delete_all_commands();
    libcommand_deinitialize();
  }
  // Lines the next prompts read.
  void answer(const std::string& text) {
    [[maybe_unused]] const ssize_t n = write(fds_[1], text.data(), text.size());
  }
  std::string run(const std::string& line) {
    OutputCapture out;
    libcommand_execute_command(line.c_str());
    return out.text();
  }

 private:
  int fds_[2] = {-1, -1};
  FILE* in_ = nullptr;
};

}  // namespace shelltest
