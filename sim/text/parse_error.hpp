// The one error every parser of command-line, script and monitor text throws.
#pragma once

#include <stdexcept>

namespace vbsim::cli {

// One-line reason, suitable after "error: ".
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vbsim::cli
