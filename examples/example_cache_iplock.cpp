// The memory cache and the IP lock table. The cache keeps shared values by
// key for the whole process (its operations run on the cache's own worker
// thread; each call waits for its answer). The lock table counts failed
// attempts per client address and user and locks an address after a set
// number of them, until its last failure is older than the lock time.
#include "zel/antiattack.h"
#include "zel/cache.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

struct Session {
    std::string user;
    int calls;
};

bool cache_demo() {
    KIVCache& cache = KIVCache::GetInstance();
    cache.Reset();
    auto alice = std::make_shared<Session>(Session{"alice", 3});
    cache.Put("session/alice", alice);
    cache.Put("session/bob", std::make_shared<Session>(Session{"bob", 1}));
    cache.Put("config/theme", std::make_shared<std::string>("dark"));

    // The cache holds shared_ptr<void>: the host knows what type it stored.
    std::shared_ptr<void> got;
    const int found = cache.Get("session/alice", &got);
    const auto* session = static_cast<const Session*>(got.get());
    std::printf("cache: get session/alice -> %d, user %s, %d calls (the very object stored: %s)\n", found,
                session != nullptr ? session->user.c_str() : "-", session != nullptr ? session->calls : 0,
                got == alice ? "yes" : "no");

    const int dropped = cache.DeleteByPrefixMatch("session/");
    std::shared_ptr<void> gone;
    const int after = cache.Get("session/bob", &gone);
    std::shared_ptr<void> theme;
    cache.Get("config/theme", &theme);
    std::printf("cache: delete prefix \"session/\" -> %d; session/bob now %s, config/theme still \"%s\"\n", dropped,
                after == KIVCache::kNotFound ? "not found" : "found",
                theme ? static_cast<const std::string*>(theme.get())->c_str() : "");
    cache.Reset();
    return found == KIVCache::kOk && got == alice && after == KIVCache::kNotFound && gone == nullptr && theme &&
           *static_cast<const std::string*>(theme.get()) == "dark";
}

antiIpAddr ipv4(const char* text) {
    antiIpAddr a{};
    a.family = 0;  // IPv4; ZEL_ANTIATTACK_FAMILY_IPV6 for IPv6
    inet_pton(AF_INET, text, a.addr);
    return a;
}

int g_unlocked = 0;
void on_unlock(const antiIpAddr* addr, const char* user) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, addr->addr, text, sizeof text);
    std::printf("lock table: %s (user %s) expired and was forgotten\n", text, user != nullptr ? user : "-");
    ++g_unlocked;
}

bool lock_table_demo() {
    // 16 entries, locked for 300 ms after the last failure, locked at the
    // third failure, rate-checked queries at most one per 100 ms.
    antiIpLockTable* table = nullptr;
    if (zel_antiattack_iplock_init(16, 300, 3, 100, &table) != 0) {
        std::printf("lock table: init failed\n");
        return false;
    }
    const antiIpAddr client = ipv4("192.0.2.10");
    unsigned locked_after[3] = {};
    for (unsigned& locked : locked_after) {
        zel_antiattack_add_lock_ip(table, &client, "alice", nullptr, nullptr);
        locked = zel_antiattack_is_ip_locked(table, &client, 0, "alice");
    }
    unsigned fails = 0;
    unsigned locked = 0;
    zel_antiattack_get_node_info_by_ip(table, &client, "alice", &fails, &locked);
    std::printf("lock table: after failures 1, 2, 3 locked is %u, %u, %u (%u failures recorded)\n", locked_after[0],
                locked_after[1], locked_after[2], fails);
    // The same address for another user is a separate entry.
    const unsigned other_user = zel_antiattack_is_ip_locked(table, &client, 0, "bob");
    std::printf("lock table: 192.0.2.10 for bob locked: %u\n", other_user);

    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    zel_antiattack_timed_unlock(table, on_unlock);
    const unsigned still = zel_antiattack_is_ip_locked(table, &client, 0, "alice");
    std::printf("lock table: after the lock time, locked: %u\n", still);
    zel_antiattack_iplock_uninit(table);
    return locked_after[0] == 0 && locked_after[1] == 0 && locked_after[2] == 1 && fails == 3 && locked == 1 &&
           other_user == 0 && g_unlocked == 1 && still == 0;
}

}  // namespace

int main() {
    const bool cache = cache_demo();
    const bool table = lock_table_demo();
    std::printf("memory cache %s, lock table %s\n", cache ? "right" : "WRONG", table ? "right" : "WRONG");
    return cache && table ? 0 : 1;
}
