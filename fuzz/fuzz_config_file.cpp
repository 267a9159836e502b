// Reads any bytes as the configuration file of a store with keys of every
// type and validators, then validates the result.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiv_configuration.h"
#include "kiv_validators.h"

namespace {

using namespace tarn::kiv;

// A configuration whose defaults cover each value type the store keeps (int, string, float, bool,
// long), nearly all of them guarded by a validator, so a file read over it reaches the parse and
// check paths of each type.
class FuzzConfiguration : public Configuration {
public:
    void LoadDefaultConf() override
    {
        // The range is given as 1 to 100 and the default 5 sits inside it, so a rejection of this
        // key can only come from the value the file sets.
        AddIntConf({"veyra.int", 5}, VIntRange::Create("veyra.int", 1, 100));
        AddIntConf({"veyra.int.enum", 1}, VStrEnum::Create("veyra.int.enum", "1||2"));
        AddStrConf({"veyra.str.enum", "sync"}, VStrEnum::Create("veyra.str.enum", "sync||async"));
        AddStrConf({"veyra.str.bool", "true"}, VStrBoolRange::Create("veyra.str.bool"));
        AddStrConf({"veyra.str.ratio", "4:6"}, Ref<Validator>(MakeRef<VStrRatio>("veyra.str.ratio")));
        AddStrConf({"veyra.str.pool", "1:a"}, Ref<Validator>(MakeRef<VStrCephPool>("veyra.str.pool")));
        AddStrConf({"veyra.str.mask", "127.0.0.1/24"},
                   Ref<Validator>(MakeRef<VIpv4MaskValidator>("veyra.str.mask", false)));
        AddStrConf({"veyra.str.port", "127.0.0.1:80"},
                   Ref<Validator>(MakeRef<VIpv4PortValidator>("veyra.str.port", false)));
        AddStrConf({"veyra.str.list", "127.0.0.1:80"},
                   Ref<Validator>(MakeRef<VIpv4PortListValidator>("veyra.str.list")));
        AddStrConf({"veyra.str", "x"}, Ref<Validator>(MakeRef<VStrNotNull>("veyra.str")));
        // Float, bool and long keys are entered straight into the value and type tables rather
        // than through AddIntConf or AddStrConf; veyra.bool gets no validator at all.
        mFloatValues["veyra.float"] = 1.5f;
        mValueTypes["veyra.float"] = CONF_FLOAT;
        AddValidator("veyra.float", Ref<Validator>(MakeRef<VStrNotNull>("veyra.float")), 0);
        mBoolValues["veyra.bool"] = false;
        mValueTypes["veyra.bool"] = CONF_BOOL;
        mLongValues["veyra.long"] = 7;
        mValueTypes["veyra.long"] = CONF_LONG;
        AddValidator("veyra.long", Ref<Validator>(MakeRef<VStrNotNull>("veyra.long")), 0);
    }
};

// Path of the one temporary file that every input is written to; it is set once in
// LLVMFuzzerInitialize and reused for each run.
std::string gPath;

void RemoveFile()
{
    unlink(gPath.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The framework reports to standard output; keep the fuzzer's log readable.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    // mkstemp replaces the XXXXXX in place, which is why the pattern is a mutable string; the
    // descriptor is closed at once because only the name is needed.
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz_config_file.XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        abort();
    }
    close(fd);
    gPath = pattern;
    atexit(RemoveFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Mode "w" truncates, so no bytes of an earlier, longer input survive; any failed write
    // aborts, since reading a partial file would test a different input.
    FILE* file = fopen(gPath.c_str(), "we");
    if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        abort();
    }
    // Clearing the singleton makes each input start with no store; the check below then demands
    // that ReadConf installed one even when the file was rejected.
    ConfigurationSingleton<FuzzConfiguration>::gInstance.Store(Ref<Configuration>());
    // The low bit of the first byte picks strict reading: a file starting with 'a' (0x61) is read
    // strictly, one starting with 'b' (0x62) is not, and an empty file is read leniently.
    const bool strict = size > 0 && (data[0] & 1) != 0;
    Configuration::ReadConf<FuzzConfiguration>(gPath, strict);
    Ref<Configuration> store = Configuration::GetInstance<FuzzConfiguration>();
    if (!store) {
        abort();
    }
    store->Validate(0);
    store->GetStr("veyra.str", "");
    store->GetInt("veyra.int");
    return 0;
}
