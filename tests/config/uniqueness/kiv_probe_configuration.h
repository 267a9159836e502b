#ifndef KIV_PROBE_CONFIGURATION_H
#define KIV_PROBE_CONFIGURATION_H

#include "kiv_configuration.h"

namespace tarn::kiv::test {

// Counts default loads in a counter that the test process hands to every
// probe library, so that a second load in any module shows.
void CountDefaultLoad();

// A configuration class known to both probe libraries under one name, as
// the service's own classes are.
class ProbeConfiguration : public Configuration {
public:
    void LoadDefaultConf() override
    {
        CountDefaultLoad();
        AddIntConf({"veyra.probe.value", 7}, Ref<Validator>());
    }
};

}  // namespace tarn::kiv::test

#endif
