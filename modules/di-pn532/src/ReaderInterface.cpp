/*
 * Holds what does not depend on the NFC library: the connection settings, copied at construction,
 * and the calls that pass reads and failures on to the callbacks.
 */
#include "tarnweld/di-pn532/ReaderInterface.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {
namespace ReaderInterface {

constexpr std::uint8_t ReaderInterface::kMifareSakValues[];
constexpr std::uint8_t ReaderInterface::kPhoneSakValues[];
// Serves both to recognise the phone's request to continue and as the command sent back.
const TBytes ReaderInterface::kPhoneContinuation = {0xF2, 0x01};

ReaderInterface::ReaderInterface(const std::string& connectionString, const TBytes& applicationId)
    : LogClientProxy("ReaderInterface"), connectionString_(connectionString), applicationId_(applicationId)
{
}

void ReaderInterface::RunMifareCardCallback(const TBytes& uid)
{
    // Calling an empty std::function would throw.
    if (mifareCardCallback_) {
        mifareCardCallback_(uid);
    }
}

void ReaderInterface::RunMobileApplicationCallback(const TBytes& answer)
{
    if (mobileApplicationCallback_) {
        mobileApplicationCallback_(answer);
    }
}

void ReaderInterface::RunErrorCallback()
{
    if (errorCallback_) {
        errorCallback_();
    }
}

}  // namespace ReaderInterface
}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
