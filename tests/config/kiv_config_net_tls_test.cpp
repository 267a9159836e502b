// TLS file checks of the network settings with real files: required and
// optional paths, canonical forms, and paths that do not resolve.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_file_util.h"
#include "kiv_service_log_capture.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::ServiceLogCapture;
using test::TempDir;
using ::testing::Contains;

// Checks how AutoConfigNet treats the TLS path keys when it builds a holder from a store. With the
// switch on, the CA, certificate and key paths must resolve to existing files and are stored in
// canonical absolute form. The CRL, key-password and decrypter paths are checked only when
// non-empty, and the SSL library directory is copied as written; with the switch off, every path
// is copied untouched. The fixture writes real files into a temporary directory, and each test
// builds a fresh holder from the prepared store. A bad path makes AutoConfigNet return
// KIV_CONF_FAILED and log a fixed message.
constexpr const char* kCaKey = "veyra.net.tls.ca.cert.path";
constexpr const char* kCrlKey = "veyra.net.tls.ca.crl.path";
constexpr const char* kCertKey = "veyra.net.tls.server.cert.path";
constexpr const char* kKeyKey = "veyra.net.tls.server.key.path";
constexpr const char* kKeyPassKey = "veyra.net.tls.server.key.pass.path";
constexpr const char* kDecrypterKey = "veyra.net.tls.server.decrypter.lib.path";
constexpr const char* kSslDirKey = "veyra.net.tls.server.ssl.lib.dir";

// A store with TLS switched on and valid CA, certificate and key files (the
// optional paths empty); the address mask matches loopback, which every
// machine has, so the checks below are reached.
class KivConfigNetTlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        ASSERT_EQ(mkdir(mDir.File("certs").c_str(), 0700), 0);
        // Every file holds one placeholder line; the tests pass with it, so only the existence of
        // each path matters here.
        for (const char* name : {"certs/ca.pem", "certs/server.pem", "certs/server.key", "certs/pass"}) {
            ASSERT_TRUE(mDir.WriteFile(name, "x\n"));
        }
        mStore = MakeRef<KivConfig>();
        ASSERT_TRUE(mStore);
        mStore->LoadDefaultConf();
        Set("veyra.net.data.ip_mask", "127.0.0.0/8");
        Set("veyra.net.tls.enable.switch", "true");
        Set(kCaKey, mDir.File("certs/ca.pem"));
        Set(kCertKey, mDir.File("certs/server.pem"));
        Set(kKeyKey, mDir.File("certs/server.key"));
        ASSERT_TRUE(mLog.Valid());
    }

    void Set(const std::string& key, const std::string& value) { mStore->AddStrConf({key, value}, nullptr); }

    // The canonical form of a file of the temporary directory ($TMPDIR may
    // itself pass through a symbolic link).
    std::string Canonical(const std::string& name)
    {
        std::string path = mDir.File(name);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(FileUtil::CanonicalizePath(path)) << path;
        return path;
    }

    TempDir mDir{"kiv_tls"};
    Ref<Configuration> mStore;
    ServiceLogCapture mLog;
};

TEST_F(KivConfigNetTlsTest, ValidFilesAreStoredInCanonicalForm)
{
    // key-link points at server.key, so its canonical form is the target file, not the link; the
    // cert path's ".." and "." segments likewise collapse.
    ASSERT_EQ(symlink(mDir.File("certs/server.key").c_str(), mDir.File("key-link").c_str()), 0);
    Set(kCertKey, mDir.File("certs/../certs/./server.pem"));
    Set(kKeyKey, mDir.File("key-link"));
    Set(kKeyPassKey, mDir.File("certs/pass"));
    Set(kSslDirKey, "/nowhere/ssl");  // never tested

    Ref<KivConfig> holder = MakeRef<KivConfig>();
    ASSERT_EQ(holder->AutoConfigNet(mStore), KivConfig::KIV_CONF_OK);
    const KivNetConfig& net = holder->mNetConfig;
    EXPECT_TRUE(net.tlsEnable);
    EXPECT_EQ(net.caCertPath, Canonical("certs/ca.pem"));
    EXPECT_EQ(net.serverCertPath, Canonical("certs/server.pem"));
    EXPECT_EQ(net.serverKeyPath, Canonical("certs/server.key"));
    EXPECT_EQ(net.serverKeyPassPath, Canonical("certs/pass"));
    EXPECT_EQ(net.caCrlPath, "");
    EXPECT_EQ(net.decrypterLibPath, "");
    EXPECT_EQ(net.sslLibDir, "/nowhere/ssl");
}

TEST_F(KivConfigNetTlsTest, RelativePathThatResolvesBecomesAbsolute)
{
    // The working directory is switched to the temporary directory so the relative path resolves.
    // It is restored before any assertion on the result, so a failure cannot leave later tests in
    // the wrong directory.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(mDir.Path().c_str()), 0);
    Set(kCaKey, "certs/ca.pem");
    Ref<KivConfig> holder = MakeRef<KivConfig>();
    const int result = holder->AutoConfigNet(mStore);
    ASSERT_EQ(chdir(previous), 0);

    ASSERT_EQ(result, KivConfig::KIV_CONF_OK);
    EXPECT_EQ(holder->mNetConfig.caCertPath, Canonical("certs/ca.pem"));
    EXPECT_EQ(holder->mNetConfig.caCertPath.front(), '/');
}

TEST_F(KivConfigNetTlsTest, TlsSwitchedOffLeavesPathsAsWritten)
{
    Set("veyra.net.tls.enable.switch", "false");
    // With the switch off, even an empty certificate path and a relative CRL path are accepted.
    const std::vector<std::pair<const char*, std::string>> paths = {
        {kCaKey, "/nowhere/ca.pem"},  {kCrlKey, "relative/crl"},      {kCertKey, ""},
        {kKeyKey, "/nowhere/key"},    {kKeyPassKey, "/nowhere/pass"}, {kDecrypterKey, "/nowhere/lib.so"},
        {kSslDirKey, "/nowhere/ssl"},
    };
    for (const auto& [key, value] : paths) {
        Set(key, value);
    }
    Ref<KivConfig> holder = MakeRef<KivConfig>();
    ASSERT_EQ(holder->AutoConfigNet(mStore), KivConfig::KIV_CONF_OK);
    const KivNetConfig& net = holder->mNetConfig;
    EXPECT_FALSE(net.tlsEnable);
    EXPECT_EQ(net.caCertPath, "/nowhere/ca.pem");
    EXPECT_EQ(net.caCrlPath, "relative/crl");
    EXPECT_EQ(net.serverCertPath, "");
    EXPECT_EQ(net.serverKeyPath, "/nowhere/key");
    EXPECT_EQ(net.serverKeyPassPath, "/nowhere/pass");
    EXPECT_EQ(net.decrypterLibPath, "/nowhere/lib.so");
    EXPECT_EQ(net.sslLibDir, "/nowhere/ssl");
}

TEST_F(KivConfigNetTlsTest, FirstBadPathFailsWithItsMessage)
{
    const std::string missing = mDir.File("certs/missing.pem");
    // One slash plus kMaxPathLength letters gives a path one character over that length.
    const std::string tooLong = "/" + std::string(KivConfig::kMaxPathLength, 'a');
    struct BadPath {
        const char* key;
        std::string value;
        std::string message;
    };
    const std::vector<BadPath> cases = {
        {kCaKey, "", "Invalid ca path."},
        {kCaKey, missing, "Invalid ca path."},
        {kCaKey, tooLong, "Invalid ca path."},
        {kCertKey, missing, "Invalid ca path."},
        {kKeyKey, missing, "Invalid ca path."},
        {kKeyKey, mDir.File("certs/server.key/"), "Invalid ca path."},  // a file is no directory
        {kCrlKey, missing, "Invalid crl path."},
        {kCrlKey, tooLong, "Invalid crl path."},
        {kKeyPassKey, missing, "Invalid key password path."},
        {kDecrypterKey, missing, "Invalid decrypter Lib Path."},
    };
    for (const BadPath& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.substr(0, 80));
        // The good value is saved and written back after the case, so each run holds exactly one
        // bad path.
        const std::string good = mStore->GetStr(c.key, "");
        Set(c.key, c.value);
        mLog.Clear();
        Ref<KivConfig> holder = MakeRef<KivConfig>();
        EXPECT_EQ(holder->AutoConfigNet(mStore), KivConfig::KIV_CONF_FAILED);
        EXPECT_THAT(mLog.Messages(), Contains(c.message));
        Set(c.key, good);
    }
}

TEST(CanonicalizePathTest, UnresolvablePathStaysUnchanged)
{
    // Unresolvable paths make CanonicalizePath return false and leave the string exactly as it
    // was; a resolvable one such as "/tmp/..//" collapses to "/".
    for (std::string path : {std::string(""), std::string("/nowhere/at/all"), std::string("no/such/relative")}) {
        const std::string before = path;
        EXPECT_FALSE(FileUtil::CanonicalizePath(path));
        EXPECT_EQ(path, before);
    }
    std::string root = "/tmp/..//";
    EXPECT_TRUE(FileUtil::CanonicalizePath(root));
    EXPECT_EQ(root, "/");
}

}  // namespace
}  // namespace tarn::kiv
