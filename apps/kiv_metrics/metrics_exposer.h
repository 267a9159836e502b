#ifndef KIV_METRICS_EXPOSER_H
#define KIV_METRICS_EXPOSER_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tarn::kiv {

// Serves GET /metrics in the Prometheus text format on one address. The page
// is collected once at Start and then every refresh interval on a thread of
// its own, so that a scrape never waits for the engine and scrapes cost the
// engine nothing beyond the interval's one collection.
class MetricsExposer {
public:
    MetricsExposer();
    ~MetricsExposer();  // Stop()
    MetricsExposer(const MetricsExposer&) = delete;
    MetricsExposer& operator=(const MetricsExposer&) = delete;

    // Binds "IPv4:port" and starts serving; false with a reason when the
    // address is malformed or cannot be bound.
    bool Start(const std::string& address, unsigned refreshSeconds, std::string& reason);
    // Stops serving and joins both threads; before the engine stops.
    void Stop();

    // The port bound (useful with port 0).
    int Port() const { return mPort; }

private:
    void RefreshLoop(unsigned refreshSeconds);
    void Refresh();

    std::unique_ptr<httplib::Server> mServer;
    std::thread mListener;
    std::thread mRefresher;
    std::mutex mLock;  // guards mPage and mStopping
    std::condition_variable mWake;
    std::string mPage;
    bool mStopping = false;
    int mPort = -1;
};

// Starts exposer as the process settings say ("veyra.prometheus.enable",
// ".exposer", ".scrape_interval_sec"); true when metrics are disabled or
// now served, false after logging why they cannot be.
bool StartConfiguredMetrics(MetricsExposer& exposer);

}  // namespace tarn::kiv

#endif
