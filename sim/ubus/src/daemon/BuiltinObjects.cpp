/*
 * Gives the bus its three built-in objects, handed out by the factory functions at the end and
 * driven through IBuiltinObject. The bus asks HasMethod before it calls Invoke, which does the
 * work, reaches other parties through the IBusContext it is given and returns the answer. A commit
 * on uci runs on into service: Uci sends it an event through the bus, and Service turns that into
 * a notice for its subscribers.
 */
#include "BuiltinObjects.h"

#include <fstream>
#include <sstream>

#include "tarnweld/sim/ubus/Json.h"
#include "tarnweld/sim/ubus/Status.h"
#include "tarnweld/sim/ubus/UciObject.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

Recorder::Recorder(std::optional<std::filesystem::path> file, TLog log) : file_(std::move(file)), log_(std::move(log))
{
}

// Does nothing without a file. A failed open or write is logged and not passed on, so the call
// being recorded still gets its normal answer.
void Recorder::Record(const std::string& line)
{
    if (!file_) {
        return;
    }
    std::ofstream out(*file_, std::ios::binary | std::ios::app);
    out << line << '\n';
    // Flushed before the test because the text may still sit in the stream's buffer, and a write
    // that fails on a full disk would otherwise show only when the stream closes.
    out.flush();
    if (!out) {
        log_("cannot append to the record file " + file_->string());
    }
}

namespace {

// The vendor's GPIO/LED daemon: records each call, tells its subscribers,
// and answers as the script says.
class Gatewayd : public IBuiltinObject {
public:
    Gatewayd(std::shared_ptr<Recorder> recorder, std::optional<std::filesystem::path> script, TLog log)
        : recorder_(std::move(recorder)), script_(std::move(script)), log_(std::move(log))
    {
    }

    bool HasMethod(const std::string& method) const override
    {
        return method == "SetGPIO" || method == "SetGPIODir" || method == "SetLed";
    }

    SAnswer Invoke(const std::string& method, const rapidjson::Value& data, IBusContext& bus) override
    {
        // The same text goes to the record and to the subscribers, and both happen before the
        // script is read: a scripted failure or delay changes the reply to the caller, not what is
        // recorded or notified.
        const std::string json = ToJson(data);
        recorder_->Record("gatewayd " + method + " " + json);
        bus.Notify("gatewayd", method, json);
        SAnswer answer;
        Scripted(method, answer);
        return answer;
    }

private:
    // Read at every call so that a test can change the answers while the
    // daemon runs; the last line for the method wins.
    void Scripted(const std::string& method, SAnswer& answer) const
    {
        // Without a script, or when no line in it fits the method, the answer keeps its defaults:
        // status 0, no data, no delay.
        if (!script_) {
            return;
        }
        std::ifstream file(*script_);
        std::string line;
        for (int number = 1; std::getline(file, line); ++number) {
            std::istringstream fields(line);
            std::string name;
            int status = 0;
            int delay = 0;
            std::string extra;
            if (!(fields >> name)) {
                continue;  // blank line
            }
            // "SetLed 7 500" answers status 7 after 500 ms. "SetLed 7" and "SetLed 7 500 x" are
            // logged and passed over, so an earlier good line for the method still counts. Lines
            // for other methods are checked too.
            if (!(fields >> status >> delay) || (fields >> extra) || status < 0 || delay < 0) {
                log_("gatewayd script " + script_->string() + ", line " + std::to_string(number) +
                     " is not 'METHOD STATUS DELAY_MS': " + line);
                continue;
            }
            if (name == method) {
                answer.status = status;
                answer.delayMs = delay;
            }
        }
    }

    std::shared_ptr<Recorder> recorder_;
    std::optional<std::filesystem::path> script_;
    TLog log_;
};

// procd's "service" as far as configuration changes go: procd reloads the
// services of a committed configuration; here its subscribers hear of it.
class Service : public IBuiltinObject {
public:
    explicit Service(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}

    bool HasMethod(const std::string& method) const override { return method == "event"; }

    // An event is recorded whatever its type.
    // {"type":"config.change","data":{"package":"network"}} then gives the notice
    // {"config":"network"}; an event of another type, or one without a package string, gives none
    // and still answers status 0.
    SAnswer Invoke(const std::string&, const rapidjson::Value& data, IBusContext& bus) override
    {
        recorder_->Record("service event " + ToJson(data));
        const auto* type = StringMember(data, "type");
        const auto* details = ObjectMember(data, "data");
        const auto* package = details != nullptr ? StringMember(*details, "package") : nullptr;
        if (type != nullptr && Text(*type) == "config.change" && package != nullptr) {
            const std::string notice = "{\"config\":" + QuoteJson(Text(*package)) + "}";
            bus.Notify("service", "config.change", notice);
            recorder_->Record("service notify config.change " + notice);
        }
        return {};
    }

private:
    std::shared_ptr<Recorder> recorder_;
};

// Puts UciObject on the bus: carries its answer over unchanged and announces what a commit wrote.
class Uci : public IBuiltinObject {
public:
    Uci(std::optional<std::filesystem::path> configDirectory, std::optional<std::filesystem::path> stagingDirectory,
        TLog log)
        : uci_(std::move(configDirectory), std::move(stagingDirectory), std::move(log))
    {
    }

    bool HasMethod(const std::string& method) const override { return UciObject::HasMethod(method); }

    SAnswer Invoke(const std::string& method, const rapidjson::Value& data, IBusContext& bus) override
    {
        SUciAnswer answer = uci_.Call(method, data);
        if (answer.committed) {
            // rpcd tells procd after every commit, if procd is there.
            rapidjson::Document event(rapidjson::kObjectType);
            auto& allocator = event.GetAllocator();
            rapidjson::Value details(rapidjson::kObjectType);
            // The name is copied into the event's allocator. Adding details to event moves it, so
            // it has to be filled before that.
            details.AddMember("package", rapidjson::Value(answer.committed->c_str(), allocator), allocator);
            event.AddMember("type", "config.change", allocator);
            event.AddMember("data", details, allocator);
            // Runs to its end before the commit is answered, so subscribers of service get their
            // notice ahead of the client's reply. The returned status is dropped: a 4 from an
            // absent service leaves the commit's own status as it is.
            bus.Invoke("service", "event", event);
        }
        return {answer.status, std::move(answer.data), 0};
    }

private:
    UciObject uci_;
};

}  // namespace

std::unique_ptr<IBuiltinObject> MakeGatewayd(std::shared_ptr<Recorder> recorder,
                                             std::optional<std::filesystem::path> script, TLog log)
{
    return std::make_unique<Gatewayd>(std::move(recorder), std::move(script), std::move(log));
}

std::unique_ptr<IBuiltinObject> MakeService(std::shared_ptr<Recorder> recorder)
{
    return std::make_unique<Service>(std::move(recorder));
}

std::unique_ptr<IBuiltinObject> MakeUci(std::optional<std::filesystem::path> configDirectory,
                                        std::optional<std::filesystem::path> stagingDirectory, TLog log)
{
    return std::make_unique<Uci>(std::move(configDirectory), std::move(stagingDirectory), std::move(log));
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
