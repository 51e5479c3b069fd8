#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Prod {

constexpr const char* kVersion = "0.2.4";
constexpr size_t kOptionRepeatMax = 30;

enum EOption {
    OPTION_LIST,
    OPTION_TIME,
    OPTION_GET,
    OPTION_SET,
    OPTION_LOAD,
    OPTION_SAVE,
    OPTION_DELETE,
    OPTION_CLEAN,
    OPTION_IMPORT,
    OPTION_EXPORT,
    OPTION_WRITE,
    OPTION_VERSION,
    OPTION_HELP,
    OPTION_COUNT
};

struct SOptionDefinition {
    const char* shortName;
    const char* longName;
    size_t parameters;
    const char* help;
};

extern const SOptionDefinition kOptionDefinitions[OPTION_COUNT];

// For each option, one parameter list per time it was given, in command-line
// order.
struct SOptions {
    std::array<std::vector<std::vector<std::string>>, OPTION_COUNT> uses;

    bool Has(EOption option) const { return !uses[option].empty(); }
};

// Returns 0, or -1 after reporting the offending argument.
int prod_options_parse(int argc, const char* const* argv, SOptions* options);

void prod_print_help(std::FILE* out, const char* program);
void prod_print_version(std::FILE* out);

}  // namespace Prod
}  // namespace Tarnweld
