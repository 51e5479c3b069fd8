/*
 * Drives one GPIO line through its sysfs value file. The constructor opens the file, Write puts a
 * single character into it, and CheckStream turns stream errors into the exception for the step
 * that failed.
 */
#include "tarnweld/tna/GPIO.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {
namespace gpio {

// Shared by all instances, so writes to different lines also take turns.
std::mutex GPIO::iGPIOMutex;

GPIO::GPIO(const std::string& name, const std::string& sysfsRoot) : path_(GetGPIOFullPath(name, sysfsRoot))
{
    DisableFStreamBuffering(stream_);
    // Opening for both reading and writing neither creates nor truncates the file, so a line that
    // is not exported fails here.
    stream_.open(path_, std::ios::in | std::ios::out | std::ios::binary);
    CheckStream(Op::Open);
}

void GPIO::Write(bool value)
{
    std::lock_guard<std::mutex> lock(iGPIOMutex);
    stream_.put(value ? '1' : '0');
    stream_.flush();
    // The error state is not cleared, so after one failure later writes on the same object throw
    // too.
    CheckStream(Op::Write);
}

std::string GPIO::GetGPIOFullPath(const std::string& name, const std::string& sysfsRoot)
{
    // No separator is added after the root: /sys/class/gpio/ with gpio17 gives
    // /sys/class/gpio/gpio17/value.
    return sysfsRoot + name + "/value";
}

void GPIO::CheckStream(Op op)
{
    if (!stream_.fail() && !stream_.bad()) {
        return;
    }
    switch (op) {
    case Op::Open:
        throw OpenGPIOException(path_);
    case Op::Read:
        throw ReadGPIOException(path_);
    case Op::Write:
        throw WriteGPIOException(path_);
    }
}

void GPIO::DisableFStreamBuffering(std::fstream& stream)
{
    // Before open: the kernel takes a value only as one write.
    stream.rdbuf()->pubsetbuf(nullptr, 0);
}

}  // namespace gpio
}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
