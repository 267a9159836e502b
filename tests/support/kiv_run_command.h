#ifndef KIV_RUN_COMMAND_H
#define KIV_RUN_COMMAND_H

#include <string>
#include <vector>

namespace tarn::kiv::test {

// Runs argv[0] (searched in PATH, no shell) with `input` on its standard
// input and returns its exit status; standard output and error are collected
// into *output when given. Returns -1 when it cannot be started and 128 +
// signal number when it was killed.
int RunCommand(const std::vector<std::string>& argv, const std::string& input = "", std::string* output = nullptr);

// True when `program` is found in PATH as an executable file.
bool HaveProgram(const std::string& program);

}  // namespace tarn::kiv::test

#endif
