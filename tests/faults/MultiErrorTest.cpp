// A failure of libcurl's multi interface itself (not of one transfer) while files download: the run
// ends as a failed download of the earliest file still arriving, with the box naming it, through its
// end steps. The failure is injected by a wrapper of curl_multi_perform in this executable, which
// the update run's calls reach before libcurl's own; it passes every call through until armed.
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>

#include "FaultFixture.h"

namespace {
std::atomic<bool> failNextPerform{false};
}  // namespace

extern "C" CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    using Perform = CURLMcode (*)(CURLM*, int*);
    static const auto real = reinterpret_cast<Perform>(::dlsym(RTLD_NEXT, "curl_multi_perform"));
    if (failNextPerform.exchange(false)) {
        return CURLM_OUT_OF_MEMORY;
    }
    return real(multi, running);
}

namespace korvalen::test {
namespace {

TEST_F(FaultRun, MultiInterfaceErrorFailsTheEarliestFileStillArriving) {
    std::vector<Published> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back({QStringLiteral("data\\f%1.dat").arg(i), sampleBytes(3000, quint32(i))});
    }
    publish(files);
    // Armed by the first archive's request, before its answer goes out: the engine's next step
    // fails with nothing of any archive in.
    server_.onRequest([](const FaultServer::Seen& request) {
        if (request.path != "/files.xml") {
            failNextPerform = true;
        }
    });
    environment_.http.maxTransfers = 8;
    const CapturedLog log;

    expectEndedAsFailure(run());

    EXPECT_EQ(window_.box.shown,
              (std::vector<std::pair<QString, QString>>{
                  {QStringLiteral("Could not download file data\\f0.dat"), QStringLiteral("Error")}}));
    EXPECT_NE(log.text().find("running the transfers"), std::string::npos) << log.text();
    expectNothingLeft();
}

}  // namespace
}  // namespace korvalen::test
