/*
 * Runs plain ZeroMQ pipelines on background threads, so that a hub's cost can be set against
 * theirs. Constructors bind and connect the sockets on the calling thread, then move them into
 * threads that own them from then on. Reports enter by PULL and leave as ready-made events by PUB,
 * directly or through an XSUB/XPUB forwarder; requests pass ROUTER and DEALER to a REP socket.
 * Teardown terminates the context, which ends the blocking calls, and joins the threads.
 */
#include "RawPaths.h"

#include <string_view>
#include <unordered_map>

namespace Tarnweld::Bench {

namespace {

// The @ selects Linux's abstract socket namespace, so binding leaves no socket file on disk.
const std::string kIpcPrefix = "ipc://@/tarnweld-bench/raw/";

std::string DeviceReportIpc(std::size_t device)
{
    return kIpcPrefix + "devices/" + std::to_string(device) + "/report";
}

std::string DeviceReportInproc(std::size_t device)
{
    return "inproc://devices/" + std::to_string(device) + "/report";
}

// inproc names are scoped to one ZeroMQ context, so both ends must be sockets of the same
// context_.
const char* const kSystemInproc = "inproc://system";
const char* const kRequestInproc = "inproc://request";

// zmq_proxy until the context is terminated; the thread owns both ends.
std::thread ForwardingThread(ZmqSocket frontend, ZmqSocket backend)
{
    // A ZeroMQ socket may be used by only one thread at a time; moving both into the callable
    // hands them over, and they are destroyed with it.
    return std::thread([frontend = std::move(frontend), backend = std::move(backend)]() mutable {
        zmq_proxy(frontend.Raw(), backend.Raw(), nullptr);
    });
}

}  // namespace

RawReportPath::RawReportPath(const std::vector<std::string>& eventFrames) : devices_(eventFrames.size())
{
    // Publishers connect to the XSUB side and subscribers to the XPUB side; the proxy also carries
    // subscriptions back upstream.
    ZmqSocket systemIn(context_, ZMQ_XSUB);
    systemIn.Bind(kSystemInproc);
    ZmqSocket systemOut(context_, ZMQ_XPUB);
    systemOut.Bind(SystemEndpoint());
    threads_.push_back(ForwardingThread(std::move(systemIn), std::move(systemOut)));
    // Two threads are added per device to the one above, so three devices give seven.
    for (std::size_t device = 0; device < devices_; ++device) {
        ZmqSocket reportIn(context_, ZMQ_PULL);
        reportIn.Bind(DeviceReportIpc(device));
        ZmqSocket reportOut(context_, ZMQ_PUSH);
        reportOut.Bind(DeviceReportInproc(device));
        threads_.push_back(ForwardingThread(std::move(reportIn), std::move(reportOut)));

        ZmqSocket pull(context_, ZMQ_PULL);
        pull.Connect(DeviceReportInproc(device));
        ZmqSocket publish(context_, ZMQ_PUB);
        publish.Connect(kSystemInproc);
        threads_.emplace_back(
            [pull = std::move(pull), publish = std::move(publish), event = eventFrames[device]]() mutable {
                // The report is not inspected: this socket serves one device, so its event is
                // already known. Only a failed Discard ends the loop.
                while (pull.Discard()) {
                    publish.Send(event);
                }
            });
    }
}

RawReportPath::~RawReportPath()
{
    Stop();
}

void RawReportPath::Stop()
{
    // Every blocking call on the context returns ETERM; the threads close
    // their sockets, which lets the termination finish.
    std::thread terminate([this] { context_.Terminate(); });
    for (auto& thread : threads_) {
        thread.join();
    }
    terminate.join();
    // With the list empty, the destructor's own call to Stop finds no thread to join twice.
    threads_.clear();
}

std::vector<std::string> RawReportPath::ReportEndpoints() const
{
    std::vector<std::string> endpoints;
    for (std::size_t device = 0; device < devices_; ++device) {
        endpoints.push_back(DeviceReportIpc(device));
    }
    return endpoints;
}

std::string RawReportPath::SystemEndpoint()
{
    return kIpcPrefix + "system";
}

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
            // The keys are views into the closure's own reportFrames, which outlives the map.
            // emplace keeps the first entry for equal frames, so devices need distinct reports to
            // get their own events.
            for (std::size_t device = 0; device < reportFrames.size(); ++device) {
                eventOf.emplace(reportFrames[device], &eventFrames[device]);
            }
            for (;;) {
                zmq_msg_t message;
                zmq_msg_init(&message);
                int got = -1;
                do {
                    // A signal can interrupt the receive without a message, hence the retry; other
                    // errors, such as ETERM at shutdown, end the thread.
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
    // The devices share one PULL socket, so three devices get the same endpoint three times, one
    // per index.
    return std::vector<std::string>(devices_, kIpcPrefix + "minimal/report");
}

std::string MinimalReportPath::SystemEndpoint()
{
    return kIpcPrefix + "minimal/system";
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
        // REP must alternate receive and send, so a request is answered before the next is taken.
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
