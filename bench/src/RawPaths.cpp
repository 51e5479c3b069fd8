#include "RawPaths.h"

#include <string_view>
#include <unordered_map>

namespace Tarnweld::Bench {

namespace {

const std::string kIpcPrefix = "ipc://@/tarnweld-bench/raw/";

const char* const kRequestInproc = "inproc://request";

// zmq_proxy until the context is terminated; the thread owns both ends.
std::thread ForwardingThread(ZmqSocket frontend, ZmqSocket backend)
{
    return std::thread([frontend = std::move(frontend), backend = std::move(backend)]() mutable {
        zmq_proxy(frontend.Raw(), backend.Raw(), nullptr);
    });
}

}  // namespace

MinimalReportPath::MinimalReportPath(const std::vector<std::string>& reportFrames,
                                     const std::vector<std::string>& eventFrames)
    : devices_(reportFrames.size())
{
    ZmqSocket pull(context_, ZMQ_PULL);
    pull.Bind(kIpcPrefix + "minimal/report");
    ZmqSocket publish(context_, ZMQ_PUB);
    publish.Bind(SystemEndpoint());
    consumer_ =
        std::thread([pull = std::move(pull), publish = std::move(publish), reportFrames, eventFrames]() mutable {
            // The consumer knows the device by its report, as the hub does by
            // the id inside it.
            std::unordered_map<std::string_view, const std::string*> eventOf;
            for (std::size_t device = 0; device < reportFrames.size(); ++device) {
                eventOf.emplace(reportFrames[device], &eventFrames[device]);
            }
            for (;;) {
                zmq_msg_t message;
                zmq_msg_init(&message);
                int got = -1;
                do {
                    got = zmq_msg_recv(&message, pull.Raw(), 0);
                } while (got < 0 && zmq_errno() == EINTR);
                if (got < 0) {
                    zmq_msg_close(&message);
                    return;
                }
                const auto found = eventOf.find(
                    std::string_view(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message)));
                zmq_msg_close(&message);
                if (found != eventOf.end() && !publish.Send(*found->second)) {
                    return;
                }
            }
        });
}

MinimalReportPath::~MinimalReportPath()
{
    std::thread terminate([this] { context_.Terminate(); });
    consumer_.join();
    terminate.join();
}

std::vector<std::string> MinimalReportPath::ReportEndpoints() const
{
    return std::vector<std::string>(devices_, kIpcPrefix + "minimal/report");
}

std::string MinimalReportPath::SystemEndpoint()
{
    return kIpcPrefix + "minimal/system";
}

MinimalReportClients::MinimalReportClients(const ZmqContext& clients, const std::vector<std::string>& reportFrames,
                                           const std::vector<std::string>& eventFrames)
    : path_(reportFrames, eventFrames),
      ends_(clients, path_.ReportEndpoints(), reportFrames, eventFrames, MinimalReportPath::SystemEndpoint())
{
}

RawRequestPath::RawRequestPath(const std::string& replyFrame)
{
    ZmqSocket router(context_, ZMQ_ROUTER);
    router.Bind(RequestEndpoint());
    ZmqSocket dealer(context_, ZMQ_DEALER);
    dealer.Bind(kRequestInproc);
    threads_.push_back(ForwardingThread(std::move(router), std::move(dealer)));
    ZmqSocket reply(context_, ZMQ_REP);
    reply.Connect(kRequestInproc);
    threads_.emplace_back([reply = std::move(reply), replyFrame]() mutable {
        while (reply.Discard()) {
            reply.Send(replyFrame);
        }
    });
}

RawRequestPath::~RawRequestPath()
{
    std::thread terminate([this] { context_.Terminate(); });
    for (auto& thread : threads_) {
        thread.join();
    }
    terminate.join();
}

std::string RawRequestPath::RequestEndpoint()
{
    return kIpcPrefix + "request";
}

}  // namespace Tarnweld::Bench
