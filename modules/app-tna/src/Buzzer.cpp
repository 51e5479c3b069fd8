/*
 * Plays beep patterns by writing the on and off levels to a GPIO line. Each level change goes
 * through SetGPIOValue, which opens the line anew and logs a failure instead of passing it on. The
 * public entry points hold mutex_ for their whole run, so patterns do not overlap.
 */
#include "tarnweld/tna/Buzzer.h"

#include <chrono>
#include <thread>

#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/tna/GPIO.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

Buzzer::Buzzer() : gpioRoot_(gpio::GPIO::kDefaultSysfsRoot), logClient_(std::make_shared<Log::LogClientProxy>("Buzzer"))
{
}

void Buzzer::SetGPIORoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(mutex_);
    gpioRoot_ = root;
}

void Buzzer::SetBuzzerLogClient(std::shared_ptr<Log::ILogClient> logClient)
{
    std::lock_guard<std::mutex> lock(mutex_);
    logClient_ = std::move(logClient);
}

bool Buzzer::InitializeBuzzer(bool inverted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Later calls return here, so a different value of inverted has no effect once the first call
    // is done.
    if (initialized_) {
        return true;
    }
    if (inverted) {
        enableValue_ = false;
        disableValue_ = true;
    }
    EnableBuzzer();
    DisableBuzzer();
    initialized_ = true;
    return true;
}

// Takes no lock: the player thread gets here while SendBuzzerSignal holds mutex_, and locking
// again would deadlock.
void Buzzer::EnableBuzzer()
{
    SetGPIOValue(enableValue_);
}

void Buzzer::DisableBuzzer()
{
    SetGPIOValue(disableValue_);
}

void Buzzer::SetGPIOValue(bool value)
{
    try {
        gpio::GPIO line(gpioName_, gpioRoot_);
        line.Write(value);
    } catch (const gpio::GPIOException& error) {
        if (logClient_) {
            logClient_->Log(error.what(), Log::LogLevel::ERROR);
        }
    }
}

void Buzzer::SendBuzzerSignal(const TSignal& beeps)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Capturing beeps by reference works because the join below keeps the caller's pattern alive
    // until the last beep ends.
    std::thread player([this, &beeps] { PlayBeeps(beeps); });
    player.join();
}

void Buzzer::PlayBeeps(const TSignal& beeps)
{
    // sleep_for resumes after an interrupting signal for the time left.
    for (const int length : beeps) {
        EnableBuzzer();
        // Each length counts twice, as sound and as the pause after it: {100, 300} takes about 200
        // + 600 = 800 ms. Zero or less gives no wait at all.
        if (length > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(length));
            DisableBuzzer();
            std::this_thread::sleep_for(std::chrono::milliseconds(length));
        } else {
            DisableBuzzer();
        }
    }
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
