#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnweld/core/LogClientProxy.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {
namespace ReaderInterface {

using TBytes = std::vector<std::uint8_t>;

// Access to one NFC reader. Start() brings the reader up, SearchTargets()
// looks for one target and hands what it read to the callbacks; every
// failure that needs a restart of the reader goes to the error callback.
// The callbacks run on the thread that calls Start() or SearchTargets().
class ReaderInterface : public Log::LogClientProxy {
public:
    using TDataCallback = std::function<void(const TBytes&)>;
    using TErrorCallback = std::function<void()>;

    static constexpr std::uint8_t kMifareSakValues[] = {0x08, 0x00};
    static constexpr std::uint8_t kPhoneSakValues[] = {0x20, 0x60};
    static constexpr std::size_t kMinimumPhoneAnswerLength = 4;
    static constexpr int kExchangeTimeoutMs = 500;
    static const TBytes kPhoneContinuation;  // F2 01

    ReaderInterface(const std::string& connectionString, const TBytes& applicationId);
    ~ReaderInterface() override = default;

    virtual void Start() {}
    virtual void Stop() {}
    virtual void SearchTargets() {}

    void SetMifareCardCallback(const TDataCallback& callback) { mifareCardCallback_ = callback; }
    void SetMobileApplicationCallback(const TDataCallback& callback) { mobileApplicationCallback_ = callback; }
    void SetErrorCallback(const TErrorCallback& callback) { errorCallback_ = callback; }

protected:
    // Each does nothing while its callback is empty.
    void RunMifareCardCallback(const TBytes& uid);
    void RunMobileApplicationCallback(const TBytes& answer);
    void RunErrorCallback();

    const std::string connectionString_;
    const TBytes applicationId_;

private:
    TDataCallback mifareCardCallback_;
    TDataCallback mobileApplicationCallback_;
    TErrorCallback errorCallback_;
};

}  // namespace ReaderInterface
}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
