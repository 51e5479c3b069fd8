#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnweld/core/LogClient.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The buzzer on a GPIO line. A signal is a list of beep lengths in ms; each
// beep sounds for its length and is followed by as long a pause.
class Buzzer {
public:
    static constexpr int kShortBeepMs = 60;
    static constexpr int kLongBeepMs = 500;
    using TSignal = std::vector<int>;

    Buzzer();
    virtual ~Buzzer() = default;

    // First call only: with inverted logic "0" sounds and "1" is silent. Sounds
    // and silences the line once. Always true.
    bool InitializeBuzzer(bool inverted);
    void EnableBuzzer();
    void DisableBuzzer();
    // Writes the value; a GPIO failure is logged at ERROR and goes no further.
    void SetGPIOValue(bool value);
    // Plays the whole signal before it returns; signals never overlap.
    void SendBuzzerSignal(const TSignal& beeps);

    // The directory that holds the GPIO lines, "/sys/class/gpio/" by default.
    void SetGPIORoot(const std::string& root);
    // Where ERROR lines go; by default a log client of its own named "Buzzer".
    void SetBuzzerLogClient(std::shared_ptr<Log::ILogClient> logClient);

private:
    void PlayBeeps(const TSignal& beeps);

    const std::string gpioName_ = "corvane:buzzer:enable";
    // The fields below are guarded by mutex_, which is held for the whole of
    // a signal and of the initialisation.
    std::string gpioRoot_;
    bool enableValue_ = true;
    bool disableValue_ = false;
    bool initialized_ = false;
    std::mutex mutex_;
    std::shared_ptr<Log::ILogClient> logClient_;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
