#include "cmd/commands.h"

namespace cmd {

util::Status RunValidateBioc(CommandContext&, const std::vector<std::string>&) {
  return util::Fail("this command is not available yet");
}

}  // namespace cmd
