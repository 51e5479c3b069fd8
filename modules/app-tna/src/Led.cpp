/*
 * Drives a red, a green and a blue LED as one indicator, sending a command for each change. On,
 * Off, Toggle and Blink each stop the running blink timer before they touch the LEDs, then switch
 * the other colours off. patternMutex_ covers such a whole change, while the timer callback runs
 * without it. The on flags remember the last command that did not throw.
 */
#include "tarnweld/tna/Led.h"

#include <chrono>
#include <exception>
#include <thread>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogClientProxy.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

Led::Led() : logClient_(std::make_shared<Log::LogClientProxy>("Led")) {}

Led::~Led()
{
    // The timer callback uses this object, so the timer must be gone before the members are
    // destroyed.
    ResetTimer();
}

void Led::SetLedLogClient(std::shared_ptr<Log::ILogClient> logClient)
{
    logClient_ = std::move(logClient);
}

void Led::LogError(const std::string& message)
{
    if (logClient_) {
        logClient_->Log(message, Log::LogLevel::ERROR);
    }
}

Led::SSingleLed& Led::GetLed(Color color)
{
    switch (color) {
    case green:
        return green_;
    case blue:
        return blue_;
    case red:
    default:
        return red_;
    }
}

const std::string& Led::GetLedName(Color color)
{
    return GetLed(color).name;
}

// Changes no name: a valid argument is accepted without effect, and an invalid one is logged.
void Led::SetLedName(const std::string& name)
{
    if (!IsValidLedName(name)) {
        LogError("LED name '" + name + "' is not valid; LED names stay red:system, green:system and blue:system");
    }
}

bool Led::IsValidLedName(const std::string& name)
{
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                             c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

void Led::SetLedBrightness(SSingleLed& led, std::uint8_t value)
{
    // The name becomes part of a command text after a space, so a space inside it would change how
    // the command reads.
    if (!IsValidLedName(led.name)) {
        throw Exception("Led", "invalid LED name: " + led.name);
    }
    SendCommand("set_led " + led.name, value);
}

void Led::SwitchOn(Color color)
{
    auto& led = GetLed(color);
    SetLedBrightness(led, kOnBrightness);
    // Set after the command, so a command that throws leaves the flag at the old state.
    led.on = true;
}

void Led::SwitchOff(Color color)
{
    auto& led = GetLed(color);
    SetLedBrightness(led, kOffBrightness);
    led.on = false;
}

void Led::SwitchToggle(Color color)
{
    if (GetLed(color).on) {
        SwitchOff(color);
    } else {
        SwitchOn(color);
    }
}

void Led::SwitchOthersOff(Color color)
{
    switch (color) {
    case green:
        SwitchOff(red);
        SwitchOff(blue);
        break;
    case blue:
        SwitchOff(red);
        SwitchOff(green);
        break;
    case red:
    default:
        SwitchOff(green);
        SwitchOff(blue);
        break;
    }
}

void Led::ResetTimer()
{
    std::lock_guard<std::mutex> lock(patternMutex_);
    // The last holder cancels the timer and joins its thread; the callback
    // never takes patternMutex_, so this cannot wait on itself.
    blinkTimer_.reset();
}

void Led::On(Color color)
{
    // The mutex is not recursive, so the public pattern methods reset blinkTimer_ themselves
    // instead of calling ResetTimer.
    std::lock_guard<std::mutex> lock(patternMutex_);
    blinkTimer_.reset();
    // The others go off first, so the colours do not mix. If one of these commands throws, the
    // requested colour is not switched on.
    SwitchOthersOff(color);
    SwitchOn(color);
}

void Led::Off()
{
    std::lock_guard<std::mutex> lock(patternMutex_);
    blinkTimer_.reset();
    SwitchOff(red);
    SwitchOff(green);
    SwitchOff(blue);
}

void Led::Toggle(Color color)
{
    std::lock_guard<std::mutex> lock(patternMutex_);
    blinkTimer_.reset();
    SwitchOthersOff(color);
    // Starts from the remembered state, which after blinking is wherever the last toggle left it.
    SwitchToggle(color);
}

void Led::Blink(Color color, unsigned periodMs)
{
    StartBlinkTimer(
        color, [this, color] { SwitchToggle(color); }, periodMs);
}

void Led::Blink(Color color, unsigned count, unsigned togglePeriodMs, unsigned timerPeriodMs)
{
    StartBlinkTimer(
        color,
        [this, color, count, togglePeriodMs] {
            // An even number of toggles brings the LED back to its starting state. With count 3
            // and 200 ms there are six toggles, and the callback runs for about 1200 ms; stopping
            // the timer has to wait for that.
            for (unsigned toggle = 0; toggle < 2 * count; ++toggle) {
                SwitchToggle(color);
                std::this_thread::sleep_for(std::chrono::milliseconds(togglePeriodMs));
            }
        },
        timerPeriodMs);
}

void Led::StartBlinkTimer(Color color, Timer::TCallback toggle, unsigned periodMs)
{
    std::lock_guard<std::mutex> lock(patternMutex_);
    blinkTimer_.reset();
    SwitchOthersOff(color);
    // Clears the on flag, so that the first toggle lights the LED.
    SwitchOff(color);
    blinkTimer_ = std::make_shared<Timer>(
        [this, toggle = std::move(toggle)] {
            // A failed command leaves the on flag unchanged, so the next timer call tries the same
            // switch again.
            try {
                toggle();
            } catch (const std::exception& error) {
                LogError(std::string("blinking failed: ") + error.what());
            }
        },
        periodMs, true, true, "Timer");
}

void Led::SwitchOffLedsAtShutdown()
{
    // Must come before the lock below, since ResetTimer takes patternMutex_ itself.
    ResetTimer();
    std::lock_guard<std::mutex> lock(patternMutex_);
    static const struct {
        Color color;
        const char* label;
    } kLeds[] = {{red, ": Red LED ("}, {green, ": Green LED ("}, {blue, ": Blue LED ("}};
    for (const auto& entry : kLeds) {
        // Caught for each LED, so one failure does not leave the remaining ones lit.
        try {
            SwitchOff(entry.color);
        } catch (const std::exception& error) {
            LogError(std::string("~TNAClient") + entry.label + GetLedName(entry.color) + "): " + error.what());
        }
    }
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
