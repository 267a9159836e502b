#include "kiv_logger.h"

#include <sys/time.h>
#include <ctime>

namespace tarn::kiv {

std::atomic<Logger*> Logger::gInstance{nullptr};

namespace {
constexpr const char* kLevelWords[] = {"trace", "debug", "info", "warn", "error"};
constexpr int kLevelCount = static_cast<int>(sizeof(kLevelWords) / sizeof(kLevelWords[0]));
}  // namespace

Logger::Logger(int minLevel, FILE* out, bool ownsOut) : mMinLevel(minLevel), mOut(out), mOwnsOut(ownsOut) {}

Logger::~Logger()
{
    if (mOwnsOut) {
        std::fclose(mOut);
    }
}

Logger* Logger::Create(int minLevel, const std::string& filePath)
{
    FILE* out = stderr;
    bool owns = false;
    if (!filePath.empty()) {
        out = std::fopen(filePath.c_str(), "ae");
        if (out == nullptr) {
            return nullptr;
        }
        owns = true;
    }
    auto* logger = new Logger(minLevel, out, owns);
    delete gInstance.exchange(logger);
    return logger;
}

void Logger::Destroy()
{
    delete gInstance.exchange(nullptr);
}

const char* Logger::LevelWord(int level)
{
    return level >= 0 && level < kLevelCount ? kLevelWords[level] : "unknown";
}

int Logger::LevelFromWord(std::string_view word)
{
    for (int level = 0; level < kLevelCount; ++level) {
        if (word == kLevelWords[level]) {
            return level;
        }
    }
    return -1;
}

void Logger::Log(int level, const std::string& text)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

    std::lock_guard<std::mutex> guard(mWriteLock);
    std::fprintf(mOut, "%s.%06ld %-5s %s\n", stamp, static_cast<long>(now.tv_usec), LevelWord(level), text.c_str());
    std::fflush(mOut);
}

}  // namespace tarn::kiv
