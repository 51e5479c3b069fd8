// ubus-double: the system bus for tests and the demo (README.md). With a
// command after the options it is the command line client, otherwise the
// daemon.
#include <iostream>

#include "Cli.h"
#include "Daemon.h"
#include "Options.h"

int main(int argc, char** argv)
{
    using namespace Tarnweld::Simulators::Ubus;
    const SOptions options = ParseOptions(argc, argv);
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    if (!options.error.empty()) {
        std::cerr << "ubus-double: " << options.error << "\n" << kUsage;
        return 2;
    }
    return options.cli ? RunCli(options.client) : RunDaemon(options.daemon);
}
