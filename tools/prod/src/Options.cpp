/*
 * Turns the command line into lists of uses per option and prints the help and version texts. One
 * table drives both: parsing looks an argument up in it, takes as many following arguments as the
 * row asks for and stores them under the row's index, while the help walks the same rows. Parsing
 * reports its own errors and stops at the first one.
 */
#include "tarnweld/prod/Options.h"

#include <algorithm>
#include <cstring>

#include "tarnweld/prod/Message.h"

namespace Tarnweld {
namespace Prod {

// Row order matters: the index found here is used for SOptions::uses, which Run reads by OPTION_
// constants, so a row and its constant must move together.
const SOptionDefinition kOptionDefinitions[OPTION_COUNT] = {
    {"-l", "--list", 0, "list of parameters"},          {"-t", "--time", 0, "print write time of block\n"},
    {"-g", "--get", 1, "get parameter value"},          {"-s", "--set", 2, "set parameter value"},
    {"-L", "--load", 2, "load parameter from file"},    {"-S", "--save", 2, "save parameter to file"},
    {"-d", "--delete", 1, "delete parameter\n"},        {"-c", "--clean", 0, "clean database"},
    {"-i", "--import", 1, "import database from file"}, {"-e", "--export", 1, "export database to file"},
    {"-w", "--write", 0, "write database\n"},           {"-v", "--version", 0, "print version number and exit"},
    {"-h", "--help", 0, "display app usage"},
};

namespace {

int FindOption(const char* argument)
{
    for (int i = 0; i < OPTION_COUNT; ++i) {
        if (std::strcmp(argument, kOptionDefinitions[i].shortName) == 0 ||
            std::strcmp(argument, kOptionDefinitions[i].longName) == 0)
            return i;
    }
    return -1;
}

void PrintBlanks(std::FILE* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        std::fputc(' ', out);
}

}  // namespace

int prod_options_parse(int argc, const char* const* argv, SOptions* options)
{
    for (int i = 1; i < argc; ++i) {
        const int option = FindOption(argv[i]);
        if (option < 0) {
            prod_message("unknown '%s' option\n", argv[i]);
            return -1;
        }
        const SOptionDefinition& definition = kOptionDefinitions[option];
        // The arguments left after this one number argc - 1 - i. For "prod -s name", argc is 3 and
        // i is 1, which leaves 1 where --set needs 2.
        if (static_cast<size_t>(argc - 1 - i) < definition.parameters) {
            prod_message("parameter is missing for '%s' option\n", argv[i]);
            return -1;
        }
        auto& uses = options->uses[option];
        if (uses.size() >= kOptionRepeatMax) {
            prod_message("too many parameters for '%s' option\n", argv[i]);
            return -1;
        }
        std::vector<std::string> parameters;
        for (size_t p = 0; p < definition.parameters; ++p)
            parameters.emplace_back(argv[i + 1 + p]);
        uses.push_back(std::move(parameters));
        // Parameters are skipped unexamined, so "-g -l" asks for a parameter named "-l" and lists
        // nothing. The loop's own ++i steps over the option itself.
        i += static_cast<int>(definition.parameters);
    }
    return 0;
}

void prod_print_help(std::FILE* out, const char* program)
{
    size_t shortWidth = 0;
    size_t longWidth = 0;
    for (const SOptionDefinition& definition : kOptionDefinitions) {
        shortWidth = std::max(shortWidth, std::strlen(definition.shortName));
        longWidth = std::max(longWidth, std::strlen(definition.longName));
    }

    std::fprintf(out, "program: %s [options]\n\n", program);
    for (const SOptionDefinition& definition : kOptionDefinitions) {
        const bool bothNames = definition.shortName[0] != '\0' && definition.longName[0] != '\0';
        std::fprintf(out, "  %*s%s%-*s    ", static_cast<int>(shortWidth), definition.shortName,
                     bothNames ? ", " : "  ", static_cast<int>(longWidth), definition.longName);
        // Blanks for the lines after a break in the help text: with widths 2 and 9 and both names
        // present, 2 + 2 + 2 + 9 + 6 gives 21.
        const size_t indent = shortWidth + 2 + (bothNames ? 2 : 0) + longWidth + 6;
        for (const char* c = definition.help; *c != '\0'; ++c) {
            std::fputc(*c, out);
            if (*c == '\n')
                PrintBlanks(out, indent);
        }
        std::fputc('\n', out);
    }
    std::fputc('\n', out);
}

void prod_print_version(std::FILE* out)
{
    std::fprintf(out, "Prod version v%s\n", kVersion);
}

}  // namespace Prod
}  // namespace Tarnweld
