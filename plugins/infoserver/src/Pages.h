#pragma once

#include <string>

namespace Tarnweld {
namespace Core {
namespace Plugins {
namespace Pages {

// The HTML bodies of the information server's pages. The start page is the
// status page (page/status.html): the links to the JSON documents, and a
// script that draws the gateway from "/status" every few seconds.
std::string MainContent();
std::string Error400();
std::string Error404();
// The error text is escaped: it may quote what a request carried.
std::string Error500(const std::string& text);

}  // namespace Pages
}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
