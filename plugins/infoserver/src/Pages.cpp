#include "Pages.h"

#include "StatusPage.h"
#include "Text.h"

namespace Tarnweld {
namespace Core {
namespace Plugins {
namespace Pages {

namespace {

// Every page shares this frame. The backslashes around "en-US" are part of
// the page as operators' tools have always received it.
std::string Frame(const std::string& title, const std::string& divContent)
{
    return "\n"
           "<!DOCTYPE html>\n"
           "<html lang=\\\"en-US\\\">\n"
           "    <head>\n"
           "        <title>" +
           title +
           "</title>\n"
           "        <style>\n"
           "            div {text-align: center;}\n"
           "        </style>\n"
           "    </head>\n"
           "    <body>\n"
           "        <div>\n" +
           divContent +
           "    </body>\n"
           "</html>\n";
}

std::string Line(const std::string& text)
{
    return "            " + text + "\n";
}

const char kClosingDiv[] = "        </div>\n";
const char kBadRequestTitle[] = "400 - Bad request";
const char kBadRequestParagraph[] = "<p>Sorry. Bad request.</p>";

}  // namespace

std::string MainContent()
{
    return kStatusPage;
}

std::string Error400()
{
    return Frame(kBadRequestTitle, Line("<h1>400</h1>") + Line(kBadRequestParagraph) + kClosingDiv);
}

std::string Error404()
{
    return Frame("404 - Page not found",
                 Line("<h1>404</h1>") + Line("<p>Sorry. Requested content not found.</p>") + kClosingDiv);
}

std::string Error500(const std::string& text)
{
    // The error text sits between the paragraph and the closing div on one line.
    return Frame(kBadRequestTitle, Line("<h1>500</h1>") + Line(kBadRequestParagraph + EscapeHtml(text) + "</div>"));
}

}  // namespace Pages
}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
