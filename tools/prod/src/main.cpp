#include <cstdio>
#include <exception>

#include "tarnweld/prod/Run.h"

int main(int argc, char** argv)
{
    // Nothing below throws on purpose; only an allocation failure could get here.
    try {
        return Tarnweld::Prod::prod_main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\nerror\n", e.what());
        return 1;
    }
}
