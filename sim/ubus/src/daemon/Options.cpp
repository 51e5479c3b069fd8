/*
 * Turns the command line into settings for either the daemon or one client command; the first word
 * that is not an option decides which. ParseOptions reads from left to right and returns at the
 * first problem with its text in error, so the other fields count only when help and error are
 * both unset. Options that belong to just one of the two modes are noted on the way and checked
 * once the mode is known.
 */
#include "Options.h"

#include <cstdlib>
#include <sstream>

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

const char* const kUsage =
    "usage: ubus-double -s SOCKET [-c CONFIG_DIR] [-t STAGING_DIR] [-r RECORD] [-x SCRIPT]\n"
    "                   [-o OBJECTS] [-l NAME=MS]...        run the bus\n"
    "       ubus-double -s SOCKET [-T SECONDS] call OBJECT METHOD [JSON]\n"
    "       ubus-double -s SOCKET [-T SECONDS] list\n"
    "       ubus-double -s SOCKET [-T SECONDS] send TYPE [JSON]\n"
    "  -c  committed configurations, one UCI file each (/etc/config)\n"
    "  -t  staged changes, kept across restarts (/tmp/.uci); in memory without it\n"
    "  -r  file that gatewayd and service calls are appended to\n"
    "  -x  gatewayd's script: lines 'METHOD STATUS DELAY_MS'\n"
    "  -o  objects to host, comma separated (default uci,service,gatewayd)\n"
    "  -l  put object NAME on the bus only MS milliseconds after start\n"
    "  -T  reply time-out of the command line (default 5)\n";

namespace {

bool ParseMilliseconds(const std::string& text, int& ms)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // end must have reached the closing zero, so 250 passes and 250ms does not. A number too large
    // for long comes back as the largest long and fails the upper limit of one day, 86400000 ms,
    // which also fits in an int.
    if (text.empty() || *end != '\0' || value < 0 || value > 24L * 3600 * 1000) {
        return false;
    }
    ms = static_cast<int>(value);
    return true;
}

std::string ParseObjects(const std::string& list, std::set<std::string>& objects)
{
    // The list replaces what was there, so the last of several -o options counts.
    objects.clear();
    std::istringstream names(list);
    std::string name;
    // An empty list gives no names and leaves no objects. A comma at the end adds no name, but
    // uci,,service yields an empty one in the middle and is refused.
    while (std::getline(names, name, ',')) {
        if (name != "uci" && name != "service" && name != "gatewayd") {
            return "unknown object '" + name + "' in -o (uci, service, gatewayd)";
        }
        objects.insert(name);
    }
    return {};
}

}  // namespace

SOptions ParseOptions(int argc, char** argv)
{
    SOptions options;
    bool daemonOnly = false;
    bool clientOnly = false;
    std::vector<std::string> lates;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "-h" || flag == "--help") {
            options.help = true;
            return options;
        }
        // The command starts here, and the words after it are left for it untouched, even those
        // with a leading minus.
        if (flag.size() != 2 || flag[0] != '-') {
            break;
        }
        if (i + 1 >= argc) {
            options.error = "option " + flag + " needs a value";
            return options;
        }
        // The next word is the value whatever it looks like: -s -h takes -h as the socket path.
        const std::string value = argv[++i];
        switch (flag[1]) {
        case 's':
            options.daemon.socket = options.client.socket = value;
            break;
        case 'c':
            options.daemon.configDirectory = value;
            daemonOnly = true;
            break;
        case 't':
            options.daemon.stagingDirectory = value;
            daemonOnly = true;
            break;
        case 'r':
            options.daemon.recordFile = value;
            daemonOnly = true;
            break;
        case 'x':
            options.daemon.scriptFile = value;
            daemonOnly = true;
            break;
        case 'o':
            options.error = ParseObjects(value, options.daemon.objects);
            if (!options.error.empty()) {
                return options;
            }
            daemonOnly = true;
            break;
        case 'l':
            lates.push_back(value);
            daemonOnly = true;
            break;
        case 'T': {
            char* end = nullptr;
            options.client.timeoutSeconds = std::strtod(value.c_str(), &end);
            // Written as not greater than zero so that nan, which strtod accepts, is refused too.
            if (value.empty() || *end != '\0' || !(options.client.timeoutSeconds > 0)) {
                options.error = "-T needs a positive number of seconds";
                return options;
            }
            clientOnly = true;
            break;
        }
        default:
            options.error = "unknown option " + flag;
            return options;
        }
    }
    if (options.daemon.socket.empty()) {
        options.error = "-s SOCKET is required";
        return options;
    }
    options.cli = i < argc;
    if (options.cli && daemonOnly) {
        options.error = "-c, -t, -r, -x, -o and -l are for the daemon, not the command line";
        return options;
    }
    if (!options.cli && clientOnly) {
        options.error = "-T is for the command line, not the daemon";
        return options;
    }
    if (options.cli) {
        options.client.command = argv[i];
        options.client.arguments.assign(argv + i + 1, argv + argc);
        return options;
    }
    // Handled after the options are all read, so -l may stand before the -o that names its object.
    // The last -l for a name wins.
    for (const auto& late : lates) {
        const auto equals = late.find('=');
        int ms = 0;
        if (equals == std::string::npos || !ParseMilliseconds(late.substr(equals + 1), ms)) {
            options.error = "-l needs NAME=MILLISECONDS, not '" + late + "'";
            return options;
        }
        const std::string name = late.substr(0, equals);
        if (options.daemon.objects.count(name) == 0) {
            options.error = "-l " + late + ": '" + name + "' is not a hosted object";
            return options;
        }
        options.daemon.lateMs[name] = ms;
    }
    return options;
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
