// Secrets: the bearer token and the PIN must never leave config.ini in clear, whatever the
// agent does with them (invoice with a PIN unlock, connection test, status query, dry run),
// and a terminal whose certificate cannot be verified must not be talked to.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/ascii.h"
#include "e2e/harness.h"
#include "terminal-sim/sim.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;

// 48 characters, so that the masked form (ten, "...", four) leaves 34 of them out.
const std::string kSecretToken = "SecretBearerToken-9f3c71d2a8b64e05bc19d7e3a6f2c4";
// Long enough never to turn up by chance in invoice numbers, times or images.
const std::string kSecretPin = "86420975";

const char* kReceipt =
    "S;Hljeb;1.20;2;;;2;;3870000000017\n"
    "S;Mlijeko;2.35;1;;;2;;3870000000024;10\n"
    "T;0\n";

class Secrets : public ::testing::Test {
protected:
    // Timeout far above what a request takes on a sanitized build of a busy machine: this
    // test is about where the secrets go, and the connection test and the status query that it
    // runs save their answers only when the terminal answers within the limit.
    std::string config(bool dryRun) const {
        return fmt::format(
            "[Paths]\nWatchDir={0}/inbox\nArchiveDir={0}/archive\nErrorDir={0}/error\n"
            "ProcessingDir={0}/processing\n"
            "[API]\nEndpoint={1}/api/invoices\nBearerToken={2}\nPINCode={3}\nTimeout=60\nLateSigningMargin=1\n"
            "[Test]\nDryRun={4}\n"
            "[Logging]\nFilePath={0}/agent.log\nConsole=yes\nLevel=DEBUG\n"
            "[Service]\nPollInterval=1\n"
            "[Receipt]\nSaveText=yes\n",
            site_.dir().string(), sim_->baseUrl(), kSecretToken, kSecretPin, dryRun ? "yes" : "no");
    }

    /// Runs the agent until the file is filed, then stops it; keeps what it printed.
    void processOne(const std::string& name, bool dryRun) {
        site_.writeConfig(config(dryRun));
        fs::remove(site_.path("status.json"));
        site_.start();
        ASSERT_TRUE(waitUntil([&] { return site_.file("status.json").find("\"running\"") != std::string::npos; }))
            << site_.err();
        writeAll(site_.path("inbox/" + name), kReceipt);
        ASSERT_TRUE(waitUntil([&] {
            return site_.file("agent.log").find("archived: " + name + "\n") != std::string::npos ||
                   site_.file("agent.log").find("Moved to error: " + name + " - ") != std::string::npos;
        })) << site_.file("agent.log");
        // The status file is rewritten by the running agent; let it publish the outcome.
        ASSERT_TRUE(waitUntil([&] { return site_.file("status.json").find(name) != std::string::npos; }));
        site_.signal(SIGINT);
        ASSERT_EQ(site_.wait(std::chrono::seconds(40)), 0);
        keepOutput();
    }

    void command(const std::string& name) {
        ASSERT_EQ(site_.run({name}), 0);
        keepOutput();
    }

    void keepOutput() {
        printed_ += site_.out();
        printed_ += site_.err();
    }

    Site site_;
    std::unique_ptr<termsim::TerminalSim> sim_;
    std::string printed_;  // stdout and stderr of every run
};

TEST_F(Secrets, TokenAndPinNeverWrittenAnywhere) {
    ASSERT_EQ(kSecretToken.size(), 48u);
    termsim::Options opt;
    opt.token = kSecretToken;
    opt.pin = kSecretPin;
    opt.locked = true;
    sim_ = std::make_unique<termsim::TerminalSim>(opt);
    std::string err;
    ASSERT_TRUE(sim_->start(&err)) << err;

    processOne("S0001.INP", false);
    command("test");
    command("status");
    // A locked terminal refuses the status query: its error path must not leak either.
    sim_->lock();
    command("status");
    processOne("S0002.INP", true);

    // The runs did use both secrets with the terminal.
    int pins = 0;
    for (const auto& r : sim_->requests()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + kSecretToken) << r.method << " " << r.target;
        if (r.target == "/api/pin" && r.body == kSecretPin) ++pins;
    }
    EXPECT_GE(pins, 1);
    EXPECT_EQ(sim_->invoices().size(), 2u);  // the file and the connection test's invoice
    EXPECT_TRUE(fs::exists(site_.path("test_response.json")));
    EXPECT_TRUE(fs::exists(site_.path("pos_status.json")));
    // The dry run showed the command with the masked token.
    const std::string masked = kSecretToken.substr(0, 10) + "..." + kSecretToken.substr(kSecretToken.size() - 4);
    EXPECT_NE(site_.file("agent.log").find("-H 'Authorization: Bearer " + masked + "'"), std::string::npos)
        << site_.file("agent.log");

    // Everything the agent wrote beside config.ini, and everything it printed.
    std::vector<std::string> checked;
    auto check = [&](const std::string& what, const std::string& text) {
        checked.push_back(what);
        EXPECT_EQ(text.find(kSecretToken), std::string::npos) << "the whole token appears in " << what;
        EXPECT_EQ(text.find(kSecretPin), std::string::npos) << "the PIN appears in " << what;
    };
    check("stdout/stderr", printed_);
    for (const auto& e : fs::recursive_directory_iterator(site_.dir())) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), site_.dir()).string();
        if (rel == "config.ini" || rel == "kvxagent") continue;
        check(rel, readAll(e.path()));
    }
    for (const char* must : {"agent.log", "status.json", "test_response.json", "pos_status.json"})
        EXPECT_NE(std::find(checked.begin(), checked.end(), must), checked.end()) << must << " not written";
    std::printf("checked for secrets: %s\n", fmt::format("{}", fmt::join(checked, ", ")).c_str());
}

TEST(Tls, SelfSignedTerminalCertificateIsRefused) {
    Site site;
    const std::string cert = site.path("cert.pem").string(), key = site.path("key.pem").string();
    const std::string gen = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout '{}' -out '{}' -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
        key, cert);
    if (std::system(gen.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";

    httplib::SSLServer server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> served{0};
    server.Get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("{\"sdcDateTime\":\"2025-03-07T14:05:09.042+01:00\"}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    ASSERT_TRUE(waitUntil([&] { return server.is_running(); }));

    site.writeConfig(fmt::format(
        "[Paths]\nWatchDir=inbox\nArchiveDir=archive\nErrorDir=error\nProcessingDir=processing\n"
        "[API]\nEndpoint=https://127.0.0.1:{}/api/invoices\nBearerToken={}\nTimeout=10\n"
        "[Logging]\nFilePath=agent.log\nConsole=false\n",
        port, kSecretToken));
    const auto rc = site.run({"status"});
    server.stop();
    serving.join();

    ASSERT_EQ(rc, 0);
    const std::string out = site.out();
    EXPECT_NE(out.find("❌ FAILED\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("SUCCESS"), std::string::npos) << out;
    const std::string lower = ascii::lower(out);
    EXPECT_NE(lower.find("certificate"), std::string::npos) << out;
    EXPECT_EQ(served, 0);
    EXPECT_FALSE(fs::exists(site.path("pos_status.json")));
}

}  // namespace
}  // namespace kvx::e2e
