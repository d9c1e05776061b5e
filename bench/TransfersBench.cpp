// The two halves of bench/transfers.sh:
//   transfers_bench serve DIR DELAY_MS      serves the files below DIR from memory on 127.0.0.1 with
//                                           the fault server, each answer DELAY_MS late; prints the
//                                           port, then serves until it is killed
//   transfers_bench fetch LIST OUT K [CA]   fetches every address of LIST (one a line) into OUT/<line
//                                           number> with HttpTransfers, K at once; prints the seconds
// The fetch keeps a window of requests in flight as the update run is to: a file is opened when its
// request is submitted and closed as soon as its outcome comes.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FaultServer.h"
#include "platform/HttpTransfers.h"

using namespace korvalen;

namespace {

int serve(const std::filesystem::path& dir, int delayMs) {
    auto files = std::make_shared<std::map<std::string, std::string>>();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string path = "/";
            path += entry.path().lexically_relative(dir).generic_string();
            (*files)[path] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    test::FaultServer server;
    server.setDelay(std::chrono::milliseconds(delayMs));
    server.routeOthers([files](const std::string& path) -> std::optional<test::FaultServer::Reply> {
        const auto found = files->find(path);
        if (found == files->end()) {
            return std::nullopt;
        }
        return test::FaultServer::Reply::ok(found->second);
    });
    std::cout << server.port() << std::endl;
    for (;;) {
        ::pause();  // until the benchmark kills it
    }
}

int fetch(const char* listPath, const QString& out, int parallel, const char* caFile) {
    std::vector<QByteArray> urls;
    std::ifstream list(listPath);
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) {
            urls.push_back(QByteArray::fromStdString(line));
        }
    }
    HttpSettings settings;
    settings.maxTransfers = parallel;
    settings.maxConnections = parallel;
    settings.caFile = caFile;
    HttpTransfers engine(settings);
    std::map<HttpTransfers::Id, std::unique_ptr<QFile>> open;
    std::size_t next = 0;
    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    while (next < urls.size() || engine.pending() > 0) {
        // Twice the transfers at once, so that a freed slot never waits for the next file to open.
        while (next < urls.size() && engine.pending() < 2 * static_cast<std::size_t>(parallel)) {
            auto file = std::make_unique<QFile>(out + QLatin1Char('/') + QString::number(next));
            if (!file->open(QIODevice::WriteOnly)) {
                std::cerr << "cannot write " << file->fileName().toStdString() << "\n";
                return 1;
            }
            HttpTransfers::Request request;
            request.url = urls[next++];
            request.target = file.get();
            open.emplace(engine.submit(request), std::move(file));
        }
        for (const HttpTransfers::Outcome& outcome : engine.runUntilAnyDone()) {
            if (outcome.result != HttpTransfers::Result::Body) {
                std::cerr << outcome.error << "\n";
                ++failed;
            }
            open.erase(outcome.id);
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) {
        return serve(argv[2], std::stoi(argv[3]));
    }
    if (mode == "fetch" && (argc == 5 || argc == 6)) {
        CurlGlobal curl;
        return fetch(argv[2], QString::fromLocal8Bit(argv[3]), std::stoi(argv[4]), argc == 6 ? argv[5] : "");
    }
    std::cerr << "usage: transfers_bench serve DIR DELAY_MS | fetch LIST OUT K [CA_FILE]\n";
    return 2;
}
