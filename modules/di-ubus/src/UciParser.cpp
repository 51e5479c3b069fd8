/*
 * Turns UCI configuration text into a list of sections, each with a type, an optional name and a
 * JSON object of values. The whole text is first split into typed lines, and a malformed line
 * rejects all of it with an exception before a section is built. Option and list lines then
 * collect in one shared JSON builder, and the next config line or the end of input copies what was
 * collected into the section still open. Each run clears the sections and the builder first, so a
 * parser can be used again.
 */
#include "tarnweld/di-ubus/UciParser.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

UCILineType LineTypeOf(const std::string& word)
{
    if (word == "config") {
        return CONFIG_LINE;
    }
    if (word == "option") {
        return OPTION_LINE;
    }
    if (word == "list") {
        return LIST_LINE;
    }
    return UNKNOWN_LINE;
}

}  // namespace

// An early return skips the assignment to success_ at the end, so one bad line fails the whole
// text.
UCITokenizer::UCITokenizer(const std::string& text)
{
    std::size_t begin = 0;
    // The <= lets the loop see the empty piece after a final newline, which is then skipped like
    // any blank line.
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.empty()) {
            continue;
        }
        if (!TokenizeLine(line)) {
            return;
        }
        // A line holding only blanks or a comment yields no tokens and is passed over.
        if (!current_.empty() && !ProcessTokens()) {
            return;
        }
    }
    // Option and list lines need a section to belong to, so the first line kept must be a config
    // line. Text without any lines is valid.
    success_ = lines_.empty() || lines_.front().type == CONFIG_LINE;
}

std::string UCITokenizer::GetToken(std::size_t index) const
{
    return index < current_.size() ? current_[index] : std::string();
}

// Splits one non-empty line into current_. TOKEN looks for the start of a token, BLANK is inside
// an unquoted word, and QUOTE is inside quotes. For "option name sw0", the blanks at 6 and 11
// close the first two words and the last character closes "sw0".
bool UCITokenizer::TokenizeLine(const std::string& line)
{
    enum class State { TOKEN, BLANK, QUOTE };
    current_.clear();
    State state = State::TOKEN;
    char quote = 0;
    std::size_t start = 0;
    const std::size_t last = line.size() - 1;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        switch (state) {
        case State::TOKEN:
            if (IsBlank(c)) {
                continue;
            }
            if (c == '#') {
                return true;
            }
            if (c == '\'' || c == '"') {
                if (i == last) {
                    return false;  // a quote opened on the last character
                }
                quote = c;
                start = i + 1;
                state = State::QUOTE;
            } else if (i == last) {
                current_.push_back(line.substr(i, 1));
                return true;
            } else {
                start = i;
                state = State::BLANK;
            }
            break;
        case State::BLANK:
            // A # ends the word and the line even without a blank before it, so "a#b" gives just
            // "a". A quote character inside an unquoted word is kept as ordinary text.
            if (IsBlank(c) || c == '#') {
                current_.push_back(line.substr(start, i - start));
                if (i == last || c == '#') {
                    return true;
                }
                state = State::TOKEN;
            } else if (i == last) {
                current_.push_back(line.substr(start));
                return true;
            }
            break;
        case State::QUOTE:
            if (c == quote) {
                // Two quotes side by side store an empty token, which still counts as one of the
                // line's tokens.
                current_.push_back(line.substr(start, i - start));
                if (i == last) {
                    return true;
                }
                state = State::TOKEN;
            } else if (i == last) {
                return false;  // unterminated quote
            }
            break;
        }
    }
    return true;
}

bool UCITokenizer::ProcessTokens()
{
    if (current_.size() > 3) {
        return false;
    }
    const UCILineType type = LineTypeOf(GetToken(0));
    // GetToken gives an empty string for a missing token, so this refuses both an absent and a
    // quoted empty second word. A missing third word is accepted: "config switch" becomes a
    // section with an empty name.
    if (type == UNKNOWN_LINE || GetToken(1).empty()) {
        return false;
    }
    lines_.push_back(UCITokens{type, GetToken(1), GetToken(2)});
    return true;
}

UCIJSONBuilder::UCIJSONBuilder() : document_(std::make_unique<rapidjson::Document>())
{
    document_->SetObject();
}

// AddMember does not look for an existing name, so an option given twice appears twice in the
// object.
void UCIJSONBuilder::AddOption(const std::string& name, const std::string& value)
{
    auto& allocator = document_->GetAllocator();
    document_->AddMember(rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                         rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator),
                         allocator);
}

// Afterwards the first member with this name is an array. Plain values are erased in a loop
// because AddOption can leave several: after "option dns a" and "option dns b", a "list dns c"
// removes both and starts an empty array.
void UCIJSONBuilder::AddJSONArrayIfDoesntExist(const std::string& name)
{
    // This key only points at the text of name, which is enough for a lookup; the member added
    // below gets its own copy.
    const rapidjson::Value key(rapidjson::StringRef(name.c_str(), name.size()));
    for (auto member = document_->FindMember(key); member != document_->MemberEnd();
         member = document_->FindMember(key)) {
        if (member->value.IsArray()) {
            return;
        }
        document_->EraseMember(member);
    }
    auto& allocator = document_->GetAllocator();
    document_->AddMember(rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                         rapidjson::Value(rapidjson::kArrayType), allocator);
}

void UCIJSONBuilder::AddCollectionItem(const std::string& name, const std::string& value)
{
    AddJSONArrayIfDoesntExist(name);
    auto& allocator = document_->GetAllocator();
    // The lookup cannot miss, because the call above has just ensured the array.
    auto member = document_->FindMember(rapidjson::Value(rapidjson::StringRef(name.c_str(), name.size())));
    member->value.PushBack(rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator),
                           allocator);
}

void UCIJSONBuilder::Reset()
{
    document_ = std::make_unique<rapidjson::Document>();
    document_->SetObject();
}

std::vector<UCITokens> UCIParser::Tokenize(const std::string& text)
{
    UCITokenizer tokenizer(text);
    if (!tokenizer.IsParsedSuccessfully()) {
        throw BadUCIParseException("Failed to tokenize UCI config");
    }
    return tokenizer.GetLines();
}

std::vector<ParsedUCISection> UCIParser::TryParseUCI(const std::string& text)
{
    sections_.clear();
    builder_.Reset();
    ParsingLoop(Tokenize(text));
    // Moving avoids copying the sections; the clear at the start of the next run puts the member
    // back in a known state.
    return std::move(sections_);
}

void UCIParser::ParsingLoop(const std::vector<UCITokens>& tokens)
{
    for (const auto& line : tokens) {
        ParseLineToken(line);
    }
    // No config line follows the last section, so it has to be closed here or its values would
    // stay null.
    FinishParsingCurrentSection();
}

void UCIParser::ParseLineToken(const UCITokens& line)
{
    switch (line.type) {
    case OPTION_LINE:
        builder_.AddOption(line.first, line.second);
        break;
    case LIST_LINE:
        builder_.AddCollectionItem(line.first, line.second);
        break;
    case CONFIG_LINE:
        ParseNextSection(line);
        break;
    default:
        throw BadUCIParseException("Failed parse tokenized UCI");
    }
}

void UCIParser::ParseNextSection(const UCITokens& line)
{
    FinishParsingCurrentSection();
    // Null values mark the section as open until FinishParsingCurrentSection fills them in.
    sections_.push_back(ParsedUCISection{line.first, line.second, nullptr});
}

void UCIParser::FinishParsingCurrentSection()
{
    if (!sections_.empty() && !sections_.back().values) {
        auto values = std::make_shared<rapidjson::Document>();
        // The copy uses the new document's own allocator, so the section's values survive the
        // builder's reset. A section without options gets an empty object, not null.
        values->CopyFrom(builder_.GetDocument(), values->GetAllocator());
        sections_.back().values = values;
    }
    builder_.Reset();
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
