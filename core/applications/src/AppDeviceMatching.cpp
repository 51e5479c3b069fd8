/*
 * Keeps the patterns in the order they were added and tries them until the first one that covers
 * the whole id, so later patterns cost nothing after a hit. A regular-expression error leaves as
 * an Exception carrying its text and numeric code.
 */
#include "tarnweld/core/AppDeviceMatching.h"

#include "tarnweld/base/Exception.h"

namespace Tarnweld {

void AppDeviceMatching::AddDeviceMatchPattern(const std::regex& pattern)
{
    patterns_.push_back(pattern);
}

void AppDeviceMatching::ClearDeviceMatchingPatterns()
{
    patterns_.clear();
}

bool AppDeviceMatching::MatchDeviceId(const std::string& id)
{
    try {
        for (const std::regex& pattern : patterns_) {
            if (std::regex_match(id, pattern)) {
                return true;
            }
        }
    } catch (const std::regex_error& error) {
        throw Exception("AppDeviceMatching", std::string("Error occured on regex device id matching: ") + error.what() +
                                                 " Error code: " + std::to_string(static_cast<int>(error.code())));
    }
    return false;
}

}  // namespace Tarnweld
