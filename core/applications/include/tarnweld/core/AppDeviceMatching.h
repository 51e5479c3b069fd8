#pragma once

#include <regex>
#include <string>
#include <vector>

namespace Tarnweld {

class IAppDeviceMatching {
public:
    virtual void AddDeviceMatchPattern(const std::regex& pattern) = 0;
    virtual void ClearDeviceMatchingPatterns() = 0;
    virtual bool MatchDeviceId(const std::string& id) = 0;
    virtual ~IAppDeviceMatching() = default;
};

// The device id patterns of an application. Not locked: patterns are added
// and cleared before the worker starts or on the worker thread, which is the
// only one that matches.
class AppDeviceMatching : public IAppDeviceMatching {
public:
    void AddDeviceMatchPattern(const std::regex& pattern) override;
    void ClearDeviceMatchingPatterns() override;
    // True when the whole id matches one of the patterns; never without
    // patterns. A regular-expression error while matching throws
    // Exception("AppDeviceMatching", ...).
    bool MatchDeviceId(const std::string& id) override;

private:
    std::vector<std::regex> patterns_;
};

}  // namespace Tarnweld
