#include "metrics_exposer.h"

#include <httplib.h>

#include <chrono>

#include "kiv_config.h"
#include "kiv_logger.h"
#include "kiv_str_util.h"
#include "metrics_snapshot.h"

namespace tarn::kiv {
namespace {
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr int kMaxPort = 65535;
}  // namespace

MetricsExposer::MetricsExposer() : mServer(std::make_unique<httplib::Server>()) {}

MetricsExposer::~MetricsExposer()
{
    Stop();
}

bool MetricsExposer::Start(const std::string& address, unsigned refreshSeconds, std::string& reason)
{
    const size_t colon = address.rfind(':');
    int64_t port = -1;
    if (colon == std::string::npos || !StrUtil::StrToLong(address.substr(colon + 1), port) || port < 0 ||
        port > kMaxPort) {
        reason = "the address " + address + " is not IPv4:port";
        return false;
    }
    const std::string host = address.substr(0, colon);
    mServer->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> guard(mLock);
        response.set_content(mPage, kContentType);
    });
    mServer->set_keep_alive_max_count(16);
    // Address reuse lets a restarted console bind past connections in
    // TIME_WAIT; the library's default port sharing would let a second
    // console bind the same port silently and split the scrapes.
    mServer->set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    if (port == 0) {
        mPort = mServer->bind_to_any_port(host);
    } else if (mServer->bind_to_port(host, static_cast<int>(port))) {
        mPort = static_cast<int>(port);
    }
    if (mPort <= 0) {
        mPort = -1;
        reason = "cannot listen on " + address + " (address in use or not local)";
        return false;
    }
    Refresh();
    mRefresher = std::thread([this, refreshSeconds] { RefreshLoop(refreshSeconds); });
    mListener = std::thread([this] { mServer->listen_after_bind(); });
    return true;
}

void MetricsExposer::Stop()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
    }
    mWake.notify_all();
    if (mRefresher.joinable()) {
        mRefresher.join();
    }
    if (mListener.joinable()) {
        // stop() only ends a loop that has begun; the listener enters it
        // right after it starts, so this wait is short.
        while (!mServer->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mServer->stop();
        mListener.join();
    }
}

void MetricsExposer::Refresh()
{
    std::string page = RenderMetrics(CollectMetrics());
    std::lock_guard<std::mutex> guard(mLock);
    mPage.swap(page);
}

void MetricsExposer::RefreshLoop(unsigned refreshSeconds)
{
    std::unique_lock<std::mutex> lock(mLock);
    while (!mWake.wait_for(lock, std::chrono::seconds(refreshSeconds), [this] { return mStopping; })) {
        lock.unlock();
        Refresh();
        lock.lock();
    }
}

bool StartConfiguredMetrics(MetricsExposer& exposer)
{
    const Ref<KivConfig> holder = KivConfig::Instance();
    if (!holder || !holder->mDaemonConfig.prometheusEnable) {
        return true;
    }
    const KivDaemonConfig& daemon = holder->mDaemonConfig;
    const unsigned interval = daemon.prometheusScrapeIntervalSec > 0 ? daemon.prometheusScrapeIntervalSec : 1;
    std::string reason;
    if (!exposer.Start(daemon.prometheusExposer, interval, reason)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Cannot serve metrics: " << reason << ".");
        return false;
    }
    KIV_SVC_LOG(KIV_LOG_INFO, "Serving metrics at http://" << daemon.prometheusExposer << "/metrics, refreshed every "
                                                           << interval << " s.");
    return true;
}

}  // namespace tarn::kiv
