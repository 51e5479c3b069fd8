// Entry point of prod-testroot, the test build of prod. It refuses to run
// without a scratch root so that a stray run can never reach the machine's
// own /proc and /dev.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "tarnweld/prod/Run.h"

int main(int argc, char** argv)
{
    const char* root = std::getenv("PROD_TEST_ROOT");
    if (!root || root[0] != '/' || std::strcmp(root, "/") == 0) {
        std::fprintf(stderr, "prod-testroot: PROD_TEST_ROOT must name a scratch directory\n");
        return 2;
    }
    try {
        return Tarnweld::Prod::prod_main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\nerror\n", e.what());
        return 1;
    }
}
