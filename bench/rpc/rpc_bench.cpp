// The RPC libraries for the data protocol between nodes, side by side on
// 127.0.0.1: the same keyed get/put service on each, measured in one run with
// the libraries interleaved round by round, so that drift on the machine hits
// both alike:
//   - round trip of one client, one request at a time: p50 and p99 of echo
//     (empty request and reply), get and put of 4 KiB and 64 KiB;
//   - throughput of 8 clients, each on a connection and thread of its own:
//     get 4 KiB and 64 KiB, requests/s and MB/s;
//   - with mutual TLS (a throw-away CA made by make-test-certs.sh): echo and
//     get 4 KiB round trips, once each server has refused a client whose
//     certificate another CA signed.
// With --data-protocol, the same figures (without TLS) for Cap'n Proto's
// service beside the data protocol's DataServer and DataClient, whose calls
// go through the request executor.
// Usage: kiv_rpc_bench [--json] [--workers N] [--rounds N] [--no-tls] [--data-protocol]
// With --json the table goes to standard error and standard output gets one
// JSON object per figure.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <capnp/common.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "rpc_backend.h"

namespace tarn::kiv::bench::rpc {

std::string ReadPemFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    if (!file || text.str().empty()) {
        throw std::runtime_error("cannot read " + path);
    }
    return text.str();
}

namespace {

using Clock = std::chrono::steady_clock;

// The libraries compared; with --data-protocol, Cap'n Proto's own service
// beside the data protocol built on it.
const std::vector<const RpcBackend*> kLibraries = {&kGrpcBackend, &kCapnpBackend};
const std::vector<const RpcBackend*> kDataProtocol = {&kCapnpBackend, &kDataProtocolBackend};

struct Options {
    bool json = false;
    bool tls = true;
    std::vector<const RpcBackend*> backends = kLibraries;
    unsigned workers = 4;  // the data protocol's default worker count
    unsigned rounds = 5;
};

enum class Kind { kEcho, kGet, kPut };

struct Workload {
    const char* name;
    Kind kind;
    uint32_t bytes;
    unsigned callsPerRound;  // round trips per library in one round
};

const Workload kLatencyWorkloads[] = {
    {"echo", Kind::kEcho, 0, 2000},         {"get 4 KiB", Kind::kGet, 4096, 2000},
    {"get 64 KiB", Kind::kGet, 65536, 500}, {"put 4 KiB", Kind::kPut, 4096, 2000},
    {"put 64 KiB", Kind::kPut, 65536, 500},
};
const Workload kThroughputWorkloads[] = {
    {"get 4 KiB", Kind::kGet, 4096, 0},
    {"get 64 KiB", Kind::kGet, 65536, 0},
};
const Workload kTlsWorkloads[] = {
    {"echo", Kind::kEcho, 0, 2000},
    {"get 4 KiB", Kind::kGet, 4096, 2000},
};
constexpr unsigned kThroughputClients = 8;
constexpr double kThroughputSecondsPerRound = 0.5;
constexpr unsigned kWarmupCalls = 200;

// One call of a workload; throws when the reply is not the one asked for.
void Call(RpcClient& client, const Workload& workload, const std::string& putPayload, std::string& reply)
{
    int32_t result = kOk;
    switch (workload.kind) {
        case Kind::kEcho:
            result = client.Echo();
            break;
        case Kind::kGet:
            result = client.Get("object-key-0001", workload.bytes, reply);
            if (result == kOk && reply.size() != workload.bytes) {
                throw std::runtime_error("get returned " + std::to_string(reply.size()) + " bytes, asked for " +
                                         std::to_string(workload.bytes));
            }
            break;
        case Kind::kPut:
            result = client.Put("object-key-0001", putPayload);
            break;
    }
    if (result != kOk) {
        throw std::runtime_error(std::string(workload.name) + " answered result " + std::to_string(result));
    }
}

double Percentile(std::vector<double>& samples, double fraction)
{
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

// The round trips, in microseconds, of `calls` calls one after the other.
void TimeCalls(RpcClient& client, const Workload& workload, unsigned calls, std::vector<double>& samples)
{
    const std::string putPayload(workload.kind == Kind::kPut ? workload.bytes : 0, 'p');
    std::string reply;
    for (unsigned i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        Call(client, workload, putPayload, reply);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

struct Throughput {
    uint64_t calls = 0;
    double seconds = 0;
};

// kThroughputClients threads, each connected before the start, calling for
// `seconds` (and at most a million calls each).
Throughput RunClients(const RpcBackend& backend, uint16_t port, const Workload& workload, double seconds)
{
    std::vector<uint64_t> calls(kThroughputClients, 0);
    std::vector<std::string> failures(kThroughputClients);
    std::barrier gate(kThroughputClients + 1);
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThroughputClients; ++t) {
        threads.emplace_back([&, t] {
            std::unique_ptr<RpcClient> client;
            try {
                client = backend.connect(port, std::nullopt);
            } catch (const std::exception& error) {
                failures[t] = error.what();
            }
            gate.arrive_and_wait();  // every client connected (or failed)
            gate.arrive_and_wait();  // the deadline is set
            const std::string putPayload(workload.kind == Kind::kPut ? workload.bytes : 0, 'p');
            std::string reply;
            try {
                while (client != nullptr && calls[t] < 1000000 && Clock::now() < deadline) {
                    Call(*client, workload, putPayload, reply);
                    ++calls[t];
                }
            } catch (const std::exception& error) {
                failures[t] = error.what();
            }
        });
    }
    gate.arrive_and_wait();
    const auto start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    gate.arrive_and_wait();
    for (auto& thread : threads) {
        thread.join();
    }
    Throughput result{0, SecondsSince(start)};
    for (unsigned t = 0; t < kThroughputClients; ++t) {
        if (!failures[t].empty()) {
            throw std::runtime_error(std::string(backend.name) + " client " + std::to_string(t) + ": " + failures[t]);
        }
        result.calls += calls[t];
    }
    return result;
}

// A certificate set made for this run in a temporary directory, removed at the end.
class TestCertificates {
public:
    TestCertificates()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kiv-rpc-certs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory for the certificates");
        }
        dir_ = pattern;
        const std::string command = std::string(KIV_RPC_CERT_SCRIPT) + " '" + dir_.string() + "'";
        if (std::system(command.c_str()) != 0) {
            std::filesystem::remove_all(dir_);
            throw std::runtime_error("making the test certificates failed: " + command);
        }
    }
    ~TestCertificates() { std::filesystem::remove_all(dir_); }

    TlsFiles Server() const { return Files("server"); }
    TlsFiles Client() const { return Files("client"); }
    // A client that trusts this set's CA but shows a certificate that `other`'s CA signed.
    TlsFiles ForeignClient(const TestCertificates& other) const
    {
        TlsFiles files = other.Client();
        files.caCert = Files("client").caCert;
        return files;
    }

private:
    TlsFiles Files(const std::string& side) const
    {
        return {(dir_ / "ca.pem").string(), (dir_ / (side + ".pem")).string(), (dir_ / (side + ".key")).string()};
    }

    std::filesystem::path dir_;
};

class Report {
public:
    explicit Report(const Options& options) : options_(options), out_(options.json ? stderr : stdout) {}

    void Heading(const char* title, const char* columns)
    {
        std::fprintf(out_, "\n%s\n%-14s", title, "");
        for (const RpcBackend* backend : options_.backends) {
            std::fprintf(out_, " %-26s", backend->name);
        }
        std::fprintf(out_, "\n%-14s", "");
        for (size_t i = 0; i < options_.backends.size(); ++i) {
            std::fprintf(out_, " %-26s", columns);
        }
        std::fprintf(out_, "\n");
    }

    void Row(const char* name) { std::fprintf(out_, "%-14s", name); }
    void Cell(double first, double second) { std::fprintf(out_, " %12.1f %12.1f ", first, second); }
    void EndRow() { std::fprintf(out_, "\n"); }

    void Json(nlohmann::ordered_json record)
    {
        if (options_.json) {
            record["workers"] = options_.workers;
            record["rounds"] = options_.rounds;
            record["load_average"] = LoadAverage();
            std::printf("%s\n", record.dump().c_str());
        }
    }

    FILE* Out() const { return out_; }

private:
    const Options& options_;
    FILE* out_;
};

// Round trips of one client per library, library after library within each round.
void MeasureLatency(Report& report, const Options& options, const char* title, const Workload* workloads,
                    size_t workloadCount, const std::vector<uint16_t>& ports, const std::optional<TlsFiles>& clientTls)
{
    std::vector<std::unique_ptr<RpcClient>> clients;
    const auto& backends = options.backends;
    for (size_t b = 0; b < backends.size(); ++b) {
        clients.push_back(backends[b]->connect(ports[b], clientTls));
    }
    // samples[workload][backend]
    std::vector<std::vector<std::vector<double>>> samples(workloadCount,
                                                          std::vector<std::vector<double>>(backends.size()));
    std::vector<double> warmup;
    for (size_t w = 0; w < workloadCount; ++w) {
        for (auto& client : clients) {
            TimeCalls(*client, workloads[w], kWarmupCalls, warmup);
        }
    }
    for (unsigned round = 0; round < options.rounds; ++round) {
        for (size_t w = 0; w < workloadCount; ++w) {
            for (size_t b = 0; b < clients.size(); ++b) {
                TimeCalls(*clients[b], workloads[w], workloads[w].callsPerRound, samples[w][b]);
            }
        }
    }
    report.Heading(title, "p50 us       p99 us");
    for (size_t w = 0; w < workloadCount; ++w) {
        report.Row(workloads[w].name);
        for (size_t b = 0; b < clients.size(); ++b) {
            const double p50 = Percentile(samples[w][b], 0.50);
            const double p99 = Percentile(samples[w][b], 0.99);
            report.Cell(p50, p99);
            report.Json({{"figure", "latency"},
                         {"library", backends[b]->name},
                         {"tls", clientTls.has_value()},
                         {"workload", workloads[w].name},
                         {"bytes", workloads[w].bytes},
                         {"calls", samples[w][b].size()},
                         {"p50_us", p50},
                         {"p99_us", p99}});
        }
        report.EndRow();
    }
}

void MeasureThroughput(Report& report, const Options& options, const std::vector<uint16_t>& ports)
{
    std::vector<std::vector<Throughput>> totals(std::size(kThroughputWorkloads), std::vector<Throughput>(ports.size()));
    for (unsigned round = 0; round < options.rounds; ++round) {
        for (size_t w = 0; w < std::size(kThroughputWorkloads); ++w) {
            for (size_t b = 0; b < ports.size(); ++b) {
                const Throughput run = RunClients(*options.backends[b], ports[b], kThroughputWorkloads[w],
                                                  kThroughputSecondsPerRound);
                totals[w][b].calls += run.calls;
                totals[w][b].seconds += run.seconds;
            }
        }
    }
    report.Heading("throughput, 8 clients, one call in flight each", "calls/s      MB/s");
    for (size_t w = 0; w < std::size(kThroughputWorkloads); ++w) {
        report.Row(kThroughputWorkloads[w].name);
        for (size_t b = 0; b < ports.size(); ++b) {
            const double perSecond = static_cast<double>(totals[w][b].calls) / totals[w][b].seconds;
            const double megabytes = perSecond * kThroughputWorkloads[w].bytes / 1e6;
            report.Cell(perSecond, megabytes);
            report.Json({{"figure", "throughput"},
                         {"library", options.backends[b]->name},
                         {"tls", false},
                         {"workload", kThroughputWorkloads[w].name},
                         {"bytes", kThroughputWorkloads[w].bytes},
                         {"clients", kThroughputClients},
                         {"calls", totals[w][b].calls},
                         {"calls_per_s", perSecond},
                         {"mb_per_s", megabytes}});
        }
        report.EndRow();
    }
}

// The TLS figures count only if each server refuses a client whose
// certificate another CA signed.
void CheckForeignClientRefused(const std::vector<const RpcBackend*>& backends, const std::vector<uint16_t>& ports,
                               const TlsFiles& foreignClient)
{
    for (size_t b = 0; b < ports.size(); ++b) {
        bool served = false;
        try {
            served = backends[b]->connect(ports[b], foreignClient)->Echo() == kOk;
        } catch (const std::runtime_error&) {
            // Refused at the handshake or on the first call, as it must be.
        }
        if (served) {
            throw std::runtime_error(std::string(backends[b]->name) +
                                     " served a client whose certificate another CA signed");
        }
    }
}

std::vector<std::unique_ptr<RpcServer>> StartServers(const Options& options, const std::optional<TlsFiles>& tls)
{
    std::vector<std::unique_ptr<RpcServer>> servers;
    for (const RpcBackend* backend : options.backends) {
        servers.push_back(backend->startServer(options.workers, tls));
    }
    return servers;
}

std::vector<uint16_t> Ports(const std::vector<std::unique_ptr<RpcServer>>& servers)
{
    std::vector<uint16_t> ports;
    for (const auto& server : servers) {
        ports.push_back(server->Port());
    }
    return ports;
}

unsigned PositiveNumber(const char* text, const char* option)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > 1024) {
        throw std::invalid_argument(std::string(option) + " takes a number from 1 to 1024");
    }
    return static_cast<unsigned>(value);
}

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--json") {
            options.json = true;
        } else if (argument == "--no-tls") {
            options.tls = false;
        } else if (argument == "--data-protocol") {
            options.backends = kDataProtocol;
            options.tls = false;  // the data protocol has no TLS yet
        } else if ((argument == "--workers" || argument == "--rounds") && i + 1 < argc) {
            ++i;
            (argument == "--workers" ? options.workers : options.rounds) = PositiveNumber(argv[i], argv[i - 1]);
        } else {
            throw std::invalid_argument("usage: kiv_rpc_bench [--json] [--workers N] [--rounds N] [--no-tls] [--data-protocol]");
        }
    }
    return options;
}

int Run(const Options& options)
{
    Report report(options);
    std::fprintf(report.Out(),
                 "RPC libraries on 127.0.0.1: gRPC %s, Cap'n Proto %d.%d.%d; %u server workers, %u rounds, %u cores, "
                 "load average %s\n",
                 grpc::Version().c_str(), CAPNP_VERSION_MAJOR, CAPNP_VERSION_MINOR, CAPNP_VERSION_MICRO,
                 options.workers, options.rounds, std::thread::hardware_concurrency(), LoadAverage().c_str());
    {
        const auto servers = StartServers(options, std::nullopt);
        const auto ports = Ports(servers);
        MeasureLatency(report, options, "round trip, one client, one call at a time", kLatencyWorkloads,
                       std::size(kLatencyWorkloads), ports, std::nullopt);
        MeasureThroughput(report, options, ports);
    }
    if (options.tls) {
        const TestCertificates certificates;
        const TestCertificates otherCa;
        const auto servers = StartServers(options, certificates.Server());
        std::fprintf(report.Out(), "\nchecking that each server refuses a client certificate of another CA "
                                   "(a library may log the refused handshake)\n");
        CheckForeignClientRefused(options.backends, Ports(servers), certificates.ForeignClient(otherCa));
        MeasureLatency(report, options, "round trip with mutual TLS, one client", kTlsWorkloads,
                       std::size(kTlsWorkloads), Ports(servers), certificates.Client());
    }
    std::fprintf(report.Out(), "\nload average at the end %s\n", LoadAverage().c_str());
    return 0;
}

}  // namespace
}  // namespace tarn::kiv::bench::rpc

int main(int argc, char** argv)
{
    try {
        return tarn::kiv::bench::rpc::Run(tarn::kiv::bench::rpc::ParseOptions(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kiv_rpc_bench: %s\n", error.what());
        return 1;
    }
}
