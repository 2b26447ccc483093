// The real runner of `networksetup`: the stand-in beside the program's own
// executable first, then the first `networksetup` on PATH.
#pragma once

#include "proxy/macos.hpp"
#include "utils/process.hpp"

namespace zentor::proxy::macos {

// Runs the tool found as above through a process runner, which must outlive it.
class ProcessToolRunner final : public ToolRunner {
 public:
  explicit ProcessToolRunner(process::Runner& runner) : runner_(runner) {}
  std::expected<ToolOutput, std::string> run(const std::vector<std::string>& args) override;

 private:
  process::Runner& runner_;
};

// The tool run as a real process.
ToolRunner& real_tool_runner();

}  // namespace zentor::proxy::macos
