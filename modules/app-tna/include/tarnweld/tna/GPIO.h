#pragma once

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Tarnweld {
namespace Applications {
namespace TNA {
namespace gpio {

class GPIOException : public std::runtime_error {
public:
    GPIOException(const std::string& text, const std::string& path)
        : std::runtime_error(path.empty() ? text : text + ", GPIO: " + path)
    {
    }
};

class OpenGPIOException : public GPIOException {
public:
    explicit OpenGPIOException(const std::string& path) : GPIOException("Failed to open GPIO file", path) {}
};

class ReadGPIOException : public GPIOException {
public:
    explicit ReadGPIOException(const std::string& path) : GPIOException("Failed to read from GPIO file", path) {}
};

class WriteGPIOException : public GPIOException {
public:
    explicit WriteGPIOException(const std::string& path) : GPIOException("Failed to write to GPIO file", path) {}
};

// The value file of one kernel GPIO line, open while the object lives.
class GPIO {
public:
    enum class Op { Open, Read, Write };

    static constexpr const char* kDefaultSysfsRoot = "/sys/class/gpio/";

    // Throws OpenGPIOException when the value file cannot be opened.
    explicit GPIO(const std::string& name, const std::string& sysfsRoot = kDefaultSysfsRoot);

    // Writes "1" or "0", no line break. Throws WriteGPIOException.
    void Write(bool value);

    // sysfsRoot + name + "/value"
    static std::string GetGPIOFullPath(const std::string& name, const std::string& sysfsRoot = kDefaultSysfsRoot);

private:
    void CheckStream(Op op);
    static void DisableFStreamBuffering(std::fstream& stream);

    const std::string path_;
    std::fstream stream_;

    // Serialises the writes of all lines.
    static std::mutex iGPIOMutex;
};

}  // namespace gpio
}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
