#ifndef KIV_BACKLOG_WORKLOAD_H
#define KIV_BACKLOG_WORKLOAD_H

// The objects the backlog driver puts (and overwrites) before it is killed,
// so that the test knows what the cluster must hold after a restart.

#include <cstdint>
#include <string>

namespace tarn::kiv::test {

constexpr uint32_t kBacklogTenant = 7;

inline std::string BacklogKey(int i)
{
    return "backlog/" + std::to_string(i);
}

inline std::string BacklogValue(int i)
{
    std::string value(1000 + (i % 7) * 997, '\0');
    for (size_t k = 0; k < value.size(); ++k) {
        value[k] = static_cast<char>(i * 31 + k * 7);
    }
    return value;
}

// What the driver's "overwrite" puts: another size and other bytes.
inline std::string BacklogOverwrite(int i)
{
    std::string value = BacklogValue(i + 1000);
    value.resize(value.size() / 2 + 1);
    return value;
}

inline uint16_t BacklogPartition(int i)
{
    return static_cast<uint16_t>(i % 4);
}

}  // namespace tarn::kiv::test

#endif
