// The floors' client: status requests and submissions against the stand-in terminal with as
// little client-side work as possible, so that a floor shows what the terminal needs and not
// what the client costs. Each request goes over a fresh loopback connection, as the agent's do.
// It also measures what a durable agent must add per receipt whatever its design: one small
// record written and synced to disk (file and directory) before the request may leave.
//
//   floor_client --port N --token T --body FILE pair  RUNS             median of RUNS pairs, one at a time
//   floor_client --port N --token T --body FILE burst PAIRS THREADS    wall time of PAIRS pairs over THREADS
//   floor_client --dir DIR [--size BYTES] [--body FILE] records COUNT THREADS
//       COUNT synced record writes into DIR (temporary name, write, fsync, rename, fsync of
//       DIR), from THREADS threads; prints "total median p99": with one thread the total is
//       the sum of the writes' times, with more the wall time of all of them
//
// Prints the results in seconds on standard output; exits 1 with a message when a request or
// a write fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
    int port = 0;
    std::string statusRequest;  // the whole request, headers and body
    std::string submitRequest;
};

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "floor_client: %s\n", msg.c_str());
    std::exit(1);
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One request on a fresh connection; reads the whole answer (by Content-Length) and checks
// for a 200.
void ask(const Target& t, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(t.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        die(std::string("connect: ") + std::strerror(errno));
    if (!sendAll(fd, request)) die(std::string("send: ") + std::strerror(errno));

    std::string in;
    size_t headerEnd = std::string::npos, want = std::string::npos;
    char buf[16384];
    while (want == std::string::npos || in.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
            std::string head = in.substr(0, headerEnd);
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto cl = head.find("\r\ncontent-length:");
            want = headerEnd + 4 + (cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10));
        }
    }
    ::close(fd);
    if (in.compare(0, 12, "HTTP/1.1 200") != 0) die("unexpected answer: " + in.substr(0, in.find('\r')));
    if (want == std::string::npos || in.size() < want) die("answer cut off");
}

void pair(const Target& t) {
    ask(t, t.statusRequest);
    ask(t, t.submitRequest);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Syncs of one directory shared by writers that changed it at about the same time: a sync
// that starts after a writer's rename covers that rename, so a writer that finds one under
// way waits for the next, which one of the waiters makes for all. The agent's terminal slots
// share their directory syncs the same way; the floor must not charge more than they pay.
class DirSync {
public:
    explicit DirSync(std::string dir) : dir_(std::move(dir)) {}

    void sync() {
        std::unique_lock lk(mu_);
        const std::uint64_t need = started_ + 1;
        while (done_ < need) {
            if (running_) {
                cv_.wait(lk);
                continue;
            }
            running_ = true;
            const std::uint64_t mine = ++started_;
            lk.unlock();
            int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) die("open " + dir_ + ": " + std::strerror(errno));
            if (::fsync(fd) != 0) die("fsync " + dir_ + ": " + std::strerror(errno));
            ::close(fd);
            lk.lock();
            running_ = false;
            done_ = mine;
            cv_.notify_all();
        }
    }

private:
    std::string dir_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t started_ = 0, done_ = 0;
    bool running_ = false;
};

// One record as the agent writes it before a send: a new file under a temporary name in the
// record's directory, written, synced, closed, renamed into place, then the directory synced
// so that the name survives a power cut.
void writeRecord(const std::string& dir, const std::string& name, std::string_view data, DirSync& dirSync) {
    const std::string path = dir + "/" + name;
    const std::string tmp = dir + "/." + name + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + tmp + ": " + std::strerror(errno));
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("write " + tmp + ": " + std::strerror(errno));
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) die("fsync " + tmp + ": " + std::strerror(errno));
    if (::close(fd) != 0) die("close " + tmp + ": " + std::strerror(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) die("rename " + tmp + ": " + std::strerror(errno));
    dirSync.sync();
}

int records(const std::string& dir, const std::string& content, int count, int threads) {
    DirSync dirSync(dir);
    std::vector<double> times(static_cast<size_t>(count));
    std::atomic<int> next{0};
    auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (int k; (k = next.fetch_add(1)) < count;) {
                auto w0 = Clock::now();
                writeRecord(dir, "floor-" + std::to_string(k) + ".submission.json", content, dirSync);
                times[static_cast<size_t>(k)] = seconds(Clock::now() - w0);
            }
        });
    for (auto& w : workers) w.join();
    const double wall = seconds(Clock::now() - t0);
    double sum = 0;
    for (double x : times) sum += x;
    // The records are the floor's own; nothing else should find them.
    for (int k = 0; k < count; ++k) ::unlink((dir + "/floor-" + std::to_string(k) + ".submission.json").c_str());
    std::sort(times.begin(), times.end());
    const double median = times.empty() ? 0 : times[times.size() / 2];
    const double p99 = times.empty() ? 0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
    std::printf("%.6f %.6f %.6f\n", threads == 1 ? sum : wall, median, p99);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Target t;
    std::string token, bodyPath, dir;
    size_t size = 1536;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) die(a + " needs a value");
            return std::string(argv[++i]);
        };
        if (a == "--port") t.port = std::atoi(value().c_str());
        else if (a == "--token") token = value();
        else if (a == "--body") bodyPath = value();
        else if (a == "--dir") dir = value();
        else if (a == "--size") size = static_cast<size_t>(std::max(1, std::atoi(value().c_str())));
        else rest.push_back(a);
    }
    std::string body;
    if (!bodyPath.empty()) {
        std::ifstream f(bodyPath, std::ios::binary);
        if (!f) die("cannot read " + bodyPath);
        body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (!rest.empty() && rest[0] == "records" && rest.size() >= 3 && !dir.empty()) {
        // A record holds the submission's body and a few fields; its bytes do not matter
        // to the disk, only how many there are.
        std::string content = body.empty() ? std::string(size, 'x') : body;
        content.resize(size, ' ');
        return records(dir, content, std::max(1, std::atoi(rest[1].c_str())), std::max(1, std::atoi(rest[2].c_str())));
    }
    if (t.port <= 0 || bodyPath.empty() || rest.size() < 2)
        die("usage: floor_client --port N --token T --body FILE (pair RUNS | burst PAIRS THREADS)\n"
            "       floor_client --dir DIR [--size BYTES] [--body FILE] records COUNT THREADS");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(t.port) + "\r\n";
    const std::string auth = "Authorization: Bearer " + token + "\r\nAccept: application/json\r\n";
    t.statusRequest = "GET /api/status HTTP/1.1\r\n" + host + auth + "\r\n";
    t.submitRequest = "POST /api/invoices HTTP/1.1\r\n" + host + auth +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;

    if (rest[0] == "pair") {
        const int runs = std::max(1, std::atoi(rest[1].c_str()));
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            auto t0 = Clock::now();
            pair(t);
            times.push_back(seconds(Clock::now() - t0));
        }
        std::sort(times.begin(), times.end());
        std::printf("%.6f\n", times[times.size() / 2]);
        return 0;
    }
    if (rest[0] == "burst" && rest.size() >= 3) {
        const int pairs = std::atoi(rest[1].c_str());
        const int threads = std::max(1, std::atoi(rest[2].c_str()));
        std::atomic<int> next{0};
        auto t0 = Clock::now();
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&] {
                while (next.fetch_add(1) < pairs) pair(t);
            });
        for (auto& w : workers) w.join();
        std::printf("%.6f\n", seconds(Clock::now() - t0));
        return 0;
    }
    die("unknown mode " + rest[0]);
}
