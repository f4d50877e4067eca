// Prints the wall clock, the monotonic clock and the since-boot tick count in nanoseconds,
// one line: what a process sees of each under libfaketime.
#include <cstdio>
#include <ctime>

static long long ns(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

int main() {
    std::printf("%lld %lld %lld\n", ns(CLOCK_REALTIME), ns(CLOCK_MONOTONIC), ns(CLOCK_BOOTTIME));
    return 0;
}
