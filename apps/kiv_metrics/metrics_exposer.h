#ifndef KIV_METRICS_EXPOSER_H
#define KIV_METRICS_EXPOSER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readiness.h"

struct MHD_Daemon;

namespace tarn::kiv {

// Limits of the HTTP server, so that slow, idle or many clients never keep a
// scrape waiting: the server (libmicrohttpd, event driven) waits on no
// client, drops a connection silent for the idle time-out, and refuses
// connections beyond the limits.
struct ExposerLimits {
    unsigned idleTimeoutSeconds = 10;  // a connection that sends or takes nothing for this long is closed
    unsigned connectionsPerAddress = 8;
    unsigned connections = 256;  // in all
    unsigned threads = 2;        // each serves many connections
};

// Serves, on one address, GET /metrics (the Prometheus text format),
// GET /healthz (200 while the process serves) and GET /readyz (200 "ready",
// or 503 with one line per unmet condition). The page is collected once at
// Start and then every refresh interval on a thread of its own, and the
// readiness checks are evaluated likewise on another, so that a request
// never waits for the engine or a remote store and requests cost the engine
// nothing beyond the interval's one collection.
class MetricsExposer {
public:
    MetricsExposer() = default;
    ~MetricsExposer();  // Stop()
    MetricsExposer(const MetricsExposer&) = delete;
    MetricsExposer& operator=(const MetricsExposer&) = delete;

    // Binds "IPv4:port" and starts serving; false with a reason when the
    // address is malformed or cannot be bound. checks decide /readyz.
    bool Start(const std::string& address, unsigned refreshSeconds, std::vector<ReadinessCheck> checks,
               std::string& reason, const ExposerLimits& limits = {});
    // Stops serving and joins every thread; before the engine stops.
    void Stop();

    // The port bound (useful with port 0).
    int Port() const { return mPort; }

    // What the server answers to one request (HEAD as GET; the library
    // leaves the body out).
    struct Reply {
        unsigned status;
        std::string body;
        const char* contentType;
    };
    Reply ReplyTo(const std::string& method, const std::string& url);

private:
    void RepeatUntilStopped(unsigned seconds, const std::function<void()>& work);
    void Refresh();
    void ProbeReadiness();

    MHD_Daemon* mDaemon = nullptr;
    std::vector<ReadinessCheck> mChecks;
    std::thread mRefresher;
    std::thread mReadinessProber;
    std::mutex mLock;  // guards mPage, mReadiness and mStopping
    std::condition_variable mWake;
    std::string mPage;
    Readiness mReadiness;
    bool mStopping = false;
    int mPort = -1;
};

// Starts exposer as the process settings say ("veyra.prometheus.enable",
// ".exposer", ".scrape_interval_sec"), with the engine's readiness checks;
// true when metrics are disabled or now served, false after logging why
// they cannot be.
bool StartConfiguredMetrics(MetricsExposer& exposer);

}  // namespace tarn::kiv

#endif
