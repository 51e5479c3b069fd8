#pragma once

namespace Tarnweld {
namespace Prod {

// The whole program: parses the command line, runs the operations in their
// fixed order and returns the exit status (0, or 1 after "error").
int prod_main(int argc, char** argv);

}  // namespace Prod
}  // namespace Tarnweld
