#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tarnweld/base/Timer.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/DIUbusGatewayConnector.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The three-colour status LED of the gateway, switched by "set_led <name>"
// commands to the gateway device.
class Led : public DIUbusGatewayConnector {
public:
    // A fixed underlying type: any other value is valid and selects red.
    enum Color : int { red = 0, green = 1, blue = 2 };

    struct SSingleLed {
        explicit SSingleLed(const std::string& ledName) : name(ledName) {}
        const std::string name;
        // Toggled by the blink timer's thread; sequentially consistent.
        std::atomic<bool> on{false};
    };

    static constexpr std::uint8_t kOnBrightness = 255;
    static constexpr std::uint8_t kOffBrightness = 0;

    Led();
    virtual ~Led();

    Led(const Led&) = delete;
    Led& operator=(const Led&) = delete;

    // Each stops blinking first; none may be called from the blink timer's callback.
    void On(Color color);
    void Off();
    void Toggle(Color color);
    // Toggles the colour at every expiry of the period, starting one period from now.
    void Blink(Color color, unsigned periodMs);
    // At every expiry of the timer period, toggles the colour 2 x count times,
    // sleeping the toggle period after each toggle.
    void Blink(Color color, unsigned count, unsigned togglePeriodMs, unsigned timerPeriodMs);

    void SwitchOn(Color color);
    void SwitchOff(Color color);
    void SwitchToggle(Color color);
    // Throws Exception("Led", ...) for a name outside [A-Za-z0-9:_-]+.
    void SetLedBrightness(SSingleLed& led, std::uint8_t value);
    void ResetTimer();

    SSingleLed& GetLed(Color color);
    const std::string& GetLedName(Color color);
    // The configured name is checked; the three names stay as they are.
    void SetLedName(const std::string& name);

    // Switches red, green and blue off, in this order, with the same commands
    // as Off() (through the hub, never a shell). A failure is logged at ERROR
    // per LED and the others are still switched off. For the stop, while the
    // hub still carries commands.
    void SwitchOffLedsAtShutdown();

    static bool IsValidLedName(const std::string& name);

    // Where ERROR lines go; by default a log client of its own named "Led".
    void SetLedLogClient(std::shared_ptr<Log::ILogClient> logClient);

private:
    void SwitchOthersOff(Color color);
    void StartBlinkTimer(Color color, Timer::TCallback toggle, unsigned periodMs);
    void LogError(const std::string& message);

    SSingleLed red_{"red:system"};
    SSingleLed green_{"green:system"};
    SSingleLed blue_{"blue:system"};

    // Serialises On, Off, Toggle and Blink so that one pattern's commands are
    // not mixed with another's.
    std::mutex patternMutex_;
    std::shared_ptr<Timer> blinkTimer_;  // guarded by patternMutex_
    std::shared_ptr<Log::ILogClient> logClient_;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
