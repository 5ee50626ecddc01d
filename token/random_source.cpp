// The module's random source: a CTR-DRBG seeded from getrandom, one per
// process, shared under a lock and reseeded when the process id changes.
#include "token/random_source.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include <mbedtls/ctr_drbg.h>

namespace qx {
namespace {

int OsEntropy(void*, unsigned char* out, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

struct Generator {
    std::mutex mutex;
    mbedtls_ctr_drbg_context ctx;
    bool seeded = false;
    pid_t pid = 0;
    RandomSourceHook hook;

    Generator()
    {
        mbedtls_ctr_drbg_init(&ctx);
        // A fork while another thread draws bytes must not leave the child's
        // lock held for ever.
        pthread_atfork([] { Get().mutex.lock(); }, [] { Get().mutex.unlock(); }, [] { Get().mutex.unlock(); });
    }
    ~Generator() { mbedtls_ctr_drbg_free(&ctx); }

    static Generator& Get()
    {
        static Generator g;
        return g;
    }

    // Caller holds the mutex. A child gets a fresh seed so that it never
    // repeats its parent's bytes.
    bool Ready()
    {
        pid_t now = getpid();
        if (seeded && pid == now) return true;
        mbedtls_ctr_drbg_free(&ctx);
        mbedtls_ctr_drbg_init(&ctx);
        static const unsigned char kPersonalisation[] = "qx module random";
        seeded = mbedtls_ctr_drbg_seed(&ctx, OsEntropy, nullptr, kPersonalisation, sizeof(kPersonalisation) - 1) == 0;
        pid = now;
        if (seeded) mbedtls_ctr_drbg_set_prediction_resistance(&ctx, MBEDTLS_CTR_DRBG_PR_OFF);
        return seeded;
    }
};

}  // namespace

size_t genrate_random_bytes(unsigned char* buffer, size_t length)
{
    if (buffer == nullptr || length == 0) return 0;
    Generator& g = Generator::Get();
    std::lock_guard<std::mutex> guard(g.mutex);
    if (g.hook) return g.hook(buffer, length);
    if (!g.Ready()) return 0;
    size_t done = 0;
    while (done < length) {
        size_t chunk = length - done;
        if (chunk > MBEDTLS_CTR_DRBG_MAX_REQUEST) chunk = MBEDTLS_CTR_DRBG_MAX_REQUEST;
        if (mbedtls_ctr_drbg_random(&g.ctx, buffer + done, chunk) != 0) {
            // Force a full reseed next time rather than hand out a partial fill.
            g.seeded = false;
            return 0;
        }
        done += chunk;
    }
    return done;
}

void SetRandomSourceForTest(RandomSourceHook hook)
{
    Generator& g = Generator::Get();
    std::lock_guard<std::mutex> guard(g.mutex);
    g.hook = std::move(hook);
}

RandomSourceHook MakeFixedRandomSource(const unsigned char* bytes, size_t length)
{
    auto pattern = std::make_shared<std::vector<unsigned char>>(bytes, bytes + length);
    auto position = std::make_shared<size_t>(0);
    return [pattern, position](unsigned char* out, size_t n) -> size_t {
        if (pattern->empty()) return 0;
        for (size_t i = 0; i < n; ++i) {
            out[i] = (*pattern)[*position];
            *position = (*position + 1) % pattern->size();
        }
        return n;
    };
}

}  // namespace qx
