/*
 * Serves metrics over HTTP through libmicrohttpd, answering from a page and a readiness result
 * kept under one mutex that two background threads renew at a fixed interval. Start parses the
 * address and computes both values once. It then starts the server and, only after the bind
 * succeeds, the refresher and prober threads. The request callback calls ReplyTo, which only reads
 * the cached values. Stop sets the stopping flag, wakes and joins both threads, and then stops the
 * server. StartConfiguredMetrics reads the process settings and calls Start.
 */
#include "metrics_exposer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <chrono>

#include "kiv_config.h"
#include "kiv_logger.h"
#include "kiv_str_util.h"
#include "metrics_snapshot.h"

namespace tarn::kiv {
namespace {
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr int kMaxPort = 65535;
constexpr unsigned kOk = 200;
constexpr unsigned kNotFound = 404;
constexpr unsigned kMethodNotAllowed = 405;
constexpr unsigned kUnavailable = 503;

// The library's request callback: every request is answered at its first
// call, as none of ours carries a body.
MHD_Result AnswerRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                         const char* /*version*/, const char* /*uploadData*/, size_t* /*uploadSize*/, void** /*state*/)
{
    // The body is copied into the response (MUST_COPY), so the reply string may go out of scope
    // when this function returns.
    const MetricsExposer::Reply reply = static_cast<MetricsExposer*>(self)->ReplyTo(method, url);
    MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;  // the library closes the connection
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType);
    if (reply.status == kMethodNotAllowed) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    // This drops only this function's reference; the library keeps the queued response until it
    // has been sent.
    MHD_destroy_response(response);
    return queued;
}

bool ParseIpv4Address(const std::string& address, sockaddr_in& socketAddress)
{
    const size_t colon = address.rfind(':');
    int64_t port = -1;
    if (colon == std::string::npos || !StrUtil::StrToLong(address.substr(colon + 1), port) || port < 0 ||
        port > kMaxPort) {
        return false;
    }
    socketAddress = {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 1 only for a dotted IPv4 address, so host names and IPv6 literals are
    // refused here.
    return inet_pton(AF_INET, address.substr(0, colon).c_str(), &socketAddress.sin_addr) == 1;
}

}  // namespace

MetricsExposer::~MetricsExposer()
{
    Stop();
}

bool MetricsExposer::Start(const std::string& address, unsigned refreshSeconds, std::vector<ReadinessCheck> checks,
                           std::string& reason, const ExposerLimits& limits)
{
    sockaddr_in socketAddress{};
    if (!ParseIpv4Address(address, socketAddress)) {
        reason = "the address " + address + " is not IPv4:port";
        return false;
    }
    mChecks = std::move(checks);
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Clearing the flag lets Start follow a Stop; otherwise the new threads would see
        // mStopping set and return at once.
        mStopping = false;
    }
    // Both run once on this thread, so /metrics and /readyz have content before the first request
    // can arrive.
    Refresh();
    ProbeReadiness();
    // The library's default address reuse (SO_REUSEADDR, not SO_REUSEPORT)
    // lets a restarted console bind past connections in TIME_WAIT but never
    // a second console bind the same port.
    mDaemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &AnswerRequest, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&socketAddress),
                               MHD_OPTION_THREAD_POOL_SIZE, limits.threads, MHD_OPTION_CONNECTION_TIMEOUT,
                               limits.idleTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, limits.connections,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.connectionsPerAddress, MHD_OPTION_END);
    const MHD_DaemonInfo* bound = mDaemon != nullptr ? MHD_get_daemon_info(mDaemon, MHD_DAEMON_INFO_BIND_PORT)
                                                     : nullptr;
    // With port 0 the system picks a port, and the port read back here is what Port reports.
    if (bound == nullptr || bound->port == 0) {
        // No thread has started yet, so Stop only stops a daemon that did start and resets the
        // port.
        Stop();
        reason = "cannot listen on " + address + " (address in use or not local)";
        return false;
    }
    mPort = bound->port;
    mRefresher = std::thread([this, refreshSeconds] { RepeatUntilStopped(refreshSeconds, [this] { Refresh(); }); });
    mReadinessProber = std::thread(
        [this, refreshSeconds] { RepeatUntilStopped(refreshSeconds, [this] { ProbeReadiness(); }); });
    return true;
}

void MetricsExposer::Stop()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
    }
    mWake.notify_all();
    // Stop can run twice, directly and from the destructor; the joinable and null checks make the
    // second call only reset the flag and the port.
    for (std::thread* thread : {&mRefresher, &mReadinessProber}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    if (mDaemon != nullptr) {
        MHD_stop_daemon(mDaemon);  // closes every connection and joins the library's threads
        mDaemon = nullptr;
    }
    mPort = -1;
}

MetricsExposer::Reply MetricsExposer::ReplyTo(const std::string& method, const std::string& url)
{
    // Unknown paths are answered before the method is checked, so a POST to an unknown path gets
    // 404 rather than 405.
    if (url != "/metrics" && url != "/healthz" && url != "/readyz") {
        return {kNotFound, "not found\n", kTextType};
    }
    if (method != "GET" && method != "HEAD") {
        return {kMethodNotAllowed, "only GET and HEAD\n", kTextType};
    }
    // The page is copied into the reply under the lock, so a request never reads it while Refresh
    // swaps it.
    std::lock_guard<std::mutex> guard(mLock);
    if (url == "/metrics") {
        return {kOk, mPage, kMetricsType};
    }
    if (url == "/healthz") {
        return {kOk, "alive\n", kTextType};
    }
    return {mReadiness.ready ? kOk : kUnavailable, mReadiness.text, kTextType};
}

void MetricsExposer::Refresh()
{
    // Collection and rendering run without the lock, so requests keep getting the previous page
    // meanwhile; only the swap is locked.
    std::string page = RenderMetrics(CollectMetrics());
    std::lock_guard<std::mutex> guard(mLock);
    mPage.swap(page);
}

void MetricsExposer::ProbeReadiness()
{
    Readiness readiness = EvaluateReadiness(mChecks);
    std::lock_guard<std::mutex> guard(mLock);
    // Changes after the first evaluation are logged, so that the log shows
    // when and why a node left and rejoined service.
    if (readiness.ready != mReadiness.ready && !mReadiness.text.empty()) {
        if (readiness.ready) {
            KIV_SVC_LOG(KIV_LOG_INFO, "Ready again.");
        } else {
            // The last character of the text is dropped before the period is added.
            KIV_SVC_LOG(KIV_LOG_WARN, "Not ready: " << readiness.text.substr(0, readiness.text.size() - 1) << ".");
        }
    }
    mReadiness = std::move(readiness);
}

void MetricsExposer::RepeatUntilStopped(unsigned seconds, const std::function<void()>& work)
{
    std::unique_lock<std::mutex> lock(mLock);
    // The predicate form returns true only once mStopping is set, so each time-out runs work once;
    // with seconds 15, work runs 15 s after the previous run ended.
    while (!mWake.wait_for(lock, std::chrono::seconds(seconds), [this] { return mStopping; })) {
        // The lock is released while work runs, because Refresh and ProbeReadiness take mLock
        // themselves and requests must not wait on a collection.
        lock.unlock();
        work();
        lock.lock();
    }
}

bool StartConfiguredMetrics(MetricsExposer& exposer)
{
    const Ref<KivConfig> holder = KivConfig::Instance();
    // With no settings or with metrics disabled, nothing starts, and this counts as success.
    if (!holder || !holder->mDaemonConfig.prometheusEnable) {
        return true;
    }
    const KivDaemonConfig& daemon = holder->mDaemonConfig;
    // A setting of 0 becomes 1 second, since a zero wait would run the work back to back.
    const unsigned interval = daemon.prometheusScrapeIntervalSec > 0 ? daemon.prometheusScrapeIntervalSec : 1;
    std::string reason;
    if (!exposer.Start(daemon.prometheusExposer, interval, EngineReadinessChecks(), reason)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Cannot serve metrics: " << reason << ".");
        return false;
    }
    KIV_SVC_LOG(KIV_LOG_INFO, "Serving metrics at http://" << daemon.prometheusExposer << "/metrics (and /healthz, "
                                                           << "/readyz), refreshed every " << interval << " s.");
    return true;
}

}  // namespace tarn::kiv
