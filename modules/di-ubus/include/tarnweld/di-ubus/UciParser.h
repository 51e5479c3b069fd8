#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

class BadUCIParseException : public Exception {
public:
    explicit BadUCIParseException(const std::string& message) : Exception("UCIParser", message) {}
};

enum UCILineType : int { UNKNOWN_LINE = 0, CONFIG_LINE = 1, OPTION_LINE = 2, LIST_LINE = 3 };

// One accepted line of a UCI text: "config <type> [name]", "option <name> <value>", "list <name> <value>".
struct UCITokens {
    UCILineType type = UNKNOWN_LINE;
    std::string first;
    std::string second;
};

// Splits a UCI text into lines of tokens. Quotes (' or ") group blanks into a
// token and are dropped; '#' outside a token starts a comment. The text must
// begin with a "config" line.
class UCITokenizer {
public:
    explicit UCITokenizer(const std::string& text);

    bool IsParsedSuccessfully() const { return success_; }
    const std::vector<UCITokens>& GetLines() const { return lines_; }
    // The i-th token of the line being scanned, empty when there is none.
    std::string GetToken(std::size_t index) const;

private:
    bool TokenizeLine(const std::string& line);
    bool ProcessTokens();

    std::vector<std::string> current_;
    std::vector<UCITokens> lines_;
    bool success_ = false;
};

// The values of one section: an object whose members are options (strings)
// and lists (arrays of strings).
class UCIJSONBuilder {
public:
    UCIJSONBuilder();
    void AddOption(const std::string& name, const std::string& value);
    void AddJSONArrayIfDoesntExist(const std::string& name);
    void AddCollectionItem(const std::string& name, const std::string& value);
    void Reset();
    rapidjson::Document& GetDocument() { return *document_; }

private:
    std::unique_ptr<rapidjson::Document> document_;
};

struct ParsedUCISection {
    std::string type;
    std::string name;
    std::shared_ptr<rapidjson::Document> values;
};

class UCIParser {
public:
    // Throws BadUCIParseException.
    std::vector<ParsedUCISection> TryParseUCI(const std::string& text);
    static std::vector<UCITokens> Tokenize(const std::string& text);

private:
    void ParsingLoop(const std::vector<UCITokens>& tokens);
    void ParseLineToken(const UCITokens& line);
    void ParseNextSection(const UCITokens& line);
    void FinishParsingCurrentSection();

    UCIJSONBuilder builder_;
    std::vector<ParsedUCISection> sections_;
};

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
