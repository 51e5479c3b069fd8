#pragma once

// What the time-and-attendance ledger tests count with, all of it outside the
// product: the taps laid on the emulated PN532, the record the TNA service
// simulator keeps on disk of every request and event (with what it answered),
// the values written to the buzzer's GPIO file, and what reached "gatewayd" on
// the bus double.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "Daemon.h"

namespace TnaLedger {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline bool WaitUntil(const std::function<bool()>& condition, milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return condition();
}

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// ---- the service's record --------------------------------------------------

// One line of the simulator's record file.
struct SRecord {
    std::string kind;    // "request" or "event"
    std::string method;  // requests
    std::string path;
    long status = 0;
    bool dropped = false;
    std::string event;     // events
    std::string answered;  // a tag.scan: processed, error or none
    std::vector<std::string> tags;
};

inline std::vector<SRecord> ReadRecord(const fs::path& file)
{
    std::vector<SRecord> records;
    std::istringstream lines(ReadFile(file));
    for (std::string line; std::getline(lines, line);) {
        rapidjson::Document document;
        document.Parse(line.c_str(), line.size());
        if (document.HasParseError() || !document.IsObject()) {
            continue;  // a line cut by a kill of the simulator
        }
        SRecord record;
        record.kind = document["kind"].GetString();
        const auto text = [&document](const char* name) {
            return document.HasMember(name) && document[name].IsString() ? std::string(document[name].GetString())
                                                                         : std::string();
        };
        record.method = text("method");
        record.path = text("path");
        record.event = text("event");
        record.answered = text("answered");
        if (document.HasMember("status") && document["status"].IsInt64()) {
            record.status = static_cast<long>(document["status"].GetInt64());
        }
        record.dropped = document.HasMember("dropped") && document["dropped"].IsTrue();
        if (record.kind == "request") {
            rapidjson::Document body;
            const std::string bodyText = text("body");
            body.Parse(bodyText.c_str(), bodyText.size());
            if (!body.HasParseError() && body.IsObject()) {
                if (body.HasMember("tagId") && body["tagId"].IsString()) {
                    record.tags.push_back(body["tagId"].GetString());
                }
                if (body.HasMember("tagScans") && body["tagScans"].IsArray()) {
                    for (const auto& scan : body["tagScans"].GetArray()) {
                        if (scan.IsObject() && scan.HasMember("tagId") && scan["tagId"].IsString()) {
                            record.tags.push_back(scan["tagId"].GetString());
                        }
                    }
                }
            }
        } else if (document.HasMember("args") && document["args"].IsArray() && !document["args"].Empty()) {
            const auto& first = document["args"][0];
            if (first.IsObject() && first.HasMember("tagId") && first["tagId"].IsString()) {
                record.tags.push_back(first["tagId"].GetString());
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// What the service did with each punch, by the test's own reading of the
// protocol: a punch arrived when a request carrying it was answered 2xx (a
// dropped connection is no answer) or its "tag.scan" was processed; it was
// refused when the service refused it: a registration answered with a 4xx
// that is about the punch (not 401, 408, 413, 425 or 429), an upload of it
// alone answered 400 or 422, or its "tag.scan" answered with an error.
struct SOutcome {
    std::size_t arrivals = 0;
    bool refused = false;
};

inline std::map<std::string, SOutcome> Outcomes(const std::vector<SRecord>& records)
{
    static const std::set<long> kNotAboutThePunch = {401, 408, 413, 425, 429};
    std::map<std::string, SOutcome> outcomes;
    for (const auto& record : records) {
        for (const auto& tag : record.tags) {
            SOutcome& outcome = outcomes[tag];
            if (record.kind == "event") {
                if (record.event == "tag.scan" && record.answered == "processed") {
                    ++outcome.arrivals;
                } else if (record.event == "tag.scan" && record.answered == "error") {
                    outcome.refused = true;
                }
                continue;
            }
            if (record.dropped) {
                continue;
            }
            if (record.status / 100 == 2) {
                ++outcome.arrivals;
            } else if (record.path == "/iot/activity" && record.status / 100 == 4 &&
                       kNotAboutThePunch.count(record.status) == 0) {
                outcome.refused = true;
            } else if (record.path == "/iot/scans" && record.tags.size() == 1 &&
                       (record.status == 400 || record.status == 422)) {
                outcome.refused = true;
            }
        }
    }
    return outcomes;
}

struct SLedgerLine {
    std::size_t taps = 0;
    std::size_t arrived = 0;
    std::size_t refused = 0;
    std::size_t duplicates = 0;
    std::vector<std::string> lost;
};

inline SLedgerLine Account(const std::vector<std::string>& taps, const std::map<std::string, SOutcome>& outcomes)
{
    SLedgerLine line;
    line.taps = taps.size();
    for (const auto& tap : taps) {
        const auto found = outcomes.find(tap);
        if (found != outcomes.end() && found->second.arrivals > 0) {
            ++line.arrived;
            line.duplicates += found->second.arrivals - 1;
        } else if (found != outcomes.end() && found->second.refused) {
            ++line.refused;
        } else {
            line.lost.push_back(tap);
        }
    }
    return line;
}

inline void PrintLedgerLine(const std::string& name, const SLedgerLine& line)
{
    std::string lost;
    for (const auto& tag : line.lost) {
        lost += " " + tag;
    }
    std::printf("[ ledger   ] %-44s taps %zu, arrived %zu, refused %zu, duplicates %zu, lost %zu%s\n", name.c_str(),
                line.taps, line.arrived, line.refused, line.duplicates, line.lost.size(), lost.c_str());
    std::fflush(stdout);
}

// ---- the buzzer's GPIO file -------------------------------------------------

// The buzzer's value file as a FIFO: every value the hub writes is seen in
// order, with the time it came.
class GpioFifo {
public:
    explicit GpioFifo(const fs::path& root) : root_(root)
    {
        fs::create_directories(root / "corvane:buzzer:enable");
        const auto value = root / "corvane:buzzer:enable" / "value";
        ::mkfifo(value.c_str(), 0600);
        fd_ = ::open(value.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        reader_ = std::thread([this] { Read(); });
    }
    ~GpioFifo()
    {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    GpioFifo(const GpioFifo&) = delete;
    GpioFifo& operator=(const GpioFifo&) = delete;

    std::string Root() const { return root_.string() + "/"; }

    // The beeps sounded since the time: 'S' for a short one (60 ms), 'L' for a
    // long one (500 ms), in order.
    std::string BeepsSince(Clock::time_point since)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string beeps;
        for (std::size_t i = 0; i + 1 < writes_.size(); ++i) {
            if (writes_[i].value == '1' && writes_[i + 1].value == '0' && writes_[i].at >= since) {
                const auto length = std::chrono::duration_cast<milliseconds>(writes_[i + 1].at - writes_[i].at);
                beeps.push_back(length < milliseconds(250) ? 'S' : 'L');
            }
        }
        return beeps;
    }
    // No value written for this long.
    bool QuietFor(milliseconds quiet)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_.empty() || Clock::now() - writes_.back().at >= quiet;
    }

private:
    struct SWrite {
        char value;
        Clock::time_point at;
    };

    void Read()
    {
        while (!stop_) {
            char buffer[16];
            const ssize_t count = ::read(fd_, buffer, sizeof buffer);
            const auto now = Clock::now();
            if (count > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                for (ssize_t i = 0; i < count; ++i) {
                    writes_.push_back({buffer[i], now});
                }
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
    }

    fs::path root_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<SWrite> writes_;
    std::thread reader_;
};

// ---- the system bus ------------------------------------------------------------

// The project's bus double (sim/ubus) as a child process; "gatewayd" calls are
// recorded, one line each.
class BusDouble {
public:
    static constexpr const char* kProgram = TARNWELD_BINARY_DIR "/bin/ubus-double";

    explicit BusDouble(const fs::path& directory)
        : directory_(directory),
          socket_((directory / "ubus.sock").string()),
          record_((directory / "bus.record").string())
    {
        fs::create_directories(directory_ / "config");
        fs::create_directories(directory_ / "staging");
        std::ofstream(directory_ / "config" / "system") << "config system\n\toption hostname 'tna-gw'\n";
        daemon_ = std::make_unique<Tarnweld::Testing::Daemon>(
            std::vector<std::string>{kProgram, "-s", socket_, "-c", (directory_ / "config").string(), "-t",
                                     (directory_ / "staging").string(), "-r", record_},
            (directory_ / "bus.log").string(), SIGTERM);
    }
    BusDouble(const BusDouble&) = delete;
    BusDouble& operator=(const BusDouble&) = delete;

    bool WaitReady()
    {
        return WaitUntil([&] { return fs::exists(socket_); }, seconds(10));
    }
    const std::string& Socket() const { return socket_; }
    // "gatewayd SetLed {...}" lines.
    std::vector<std::string> LedCalls() const
    {
        std::vector<std::string> calls;
        std::istringstream lines(ReadFile(record_));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("gatewayd SetLed ", 0) == 0) {
                calls.push_back(line.substr(16));
            }
        }
        return calls;
    }

private:
    fs::path directory_;
    std::string socket_;
    std::string record_;
    std::unique_ptr<Tarnweld::Testing::Daemon> daemon_;
};

}  // namespace TnaLedger
