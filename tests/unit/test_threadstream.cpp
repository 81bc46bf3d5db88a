/*
 * Checks the byte streams that carry packed values between threads, the pool that recycles them
 * and the queue that passes them on. Streams are packed, then unpacked from the same buffer, with
 * length marking the written end, read_position the next read and failed recording a refused write
 * or an overrun. SDL's allocator is wrapped so that tests can count allocations or make them fail.
 * The fixture starts and stops the stream module around each test, and the last test runs pool and
 * queue together under several threads.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "render/threadstream.h"
#include "support/streams.h"

// ---- Allocation counting through SDL's own hook. The wrappers hand every
// call to the functions SDL had before, so memory allocated earlier stays
// valid either way.

static SDL_malloc_func real_malloc;
static SDL_calloc_func real_calloc;
static SDL_realloc_func real_realloc;
static SDL_free_func real_free;
// Atomic because the stress test's threads may allocate at the same time.
static std::atomic<int> allocations{0};
// While nonzero, each allocating call returns NULL; frees still go through.
static std::atomic<int> fail_allocations{0};

// The call is counted before the failure check, so refused requests count as well.
static void *counting_malloc(size_t n)
{
    allocations++;
    return fail_allocations ? NULL : real_malloc(n);
}
static void *counting_calloc(size_t a, size_t b)
{
    allocations++;
    return fail_allocations ? NULL : real_calloc(a, b);
}
static void *counting_realloc(void *p, size_t n)
{
    allocations++;
    return fail_allocations ? NULL : real_realloc(p, n);
}
static void counting_free(void *p) { real_free(p); }

// The hook is process-wide and stays in place across tests. Installing it twice would save the
// counting wrappers as the real functions, and each call would then recurse without end.
static void install_counting_allocator()
{
    static bool installed = false;
    if (installed) return;
    SDL_GetMemoryFunctions(&real_malloc, &real_calloc, &real_realloc, &real_free);
    ASSERT_EQ(0, SDL_SetMemoryFunctions(counting_malloc, counting_calloc, counting_realloc, counting_free));
    installed = true;
}

class ThreadStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_counting_allocator();
        // Cleared before threadstream_init so that a test that ended early with failures switched
        // on cannot break the next one's setup.
        fail_allocations = 0;
        ASSERT_EQ(1, threadstream_init());
    }
    void TearDown() override
    {
        fail_allocations = 0;
        threadstream_quit();
    }
    // A stream whose whole buffer holds 0xAA, so bytes the writer leaves
    // alone would show.
    ThreadStream *dirty_stream()
    {
        ThreadStream *s = threadstream_allocate();
        memset(s->data, 0xAA, s->capacity);
        return s;
    }
};

// Raw bytes as a stream to read from.
static ThreadStream *stream_of(ThreadStream *s, const std::vector<uint8_t> &bytes)
{
    // Claiming space only secures capacity, so length is set by hand below. read_position and
    // failed are not touched here: a stream filled a second time keeps reading from where it
    // stood.
    threadstream_claim_space(s, bytes.size());
    memcpy(s->data, bytes.data(), bytes.size());
    s->length = bytes.size();
    return s;
}

// Each case packs into a dirty buffer and is compared byte for byte with the golden encoding of
// the same name, so a case added here needs an entry there too.
TEST_F(ThreadStreamTest, EncodingsMatchStructPack)
{
    auto golden = load_stream_golden();
    ASSERT_FALSE(golden.empty()) << "golden.py did not run";
    const uint8_t bin[] = {0x00, 0xff, 0x10};
    const std::vector<std::pair<const char *, std::function<void(ThreadStream *)>>> cases = {
        {"int_1", [](ThreadStream *s) { threadstream_pack_int(s, 1); }},
        {"int_max", [](ThreadStream *s) { threadstream_pack_int(s, 0xFFFFFFFFu); }},
        {"float_half", [](ThreadStream *s) { threadstream_pack_float(s, 0.5f); }},
        {"float_neg", [](ThreadStream *s) { threadstream_pack_float(s, -1234.5f); }},
        {"str_abc", [](ThreadStream *s) { threadstream_pack_string(s, "abc"); }},
        {"str_empty", [](ThreadStream *s) { threadstream_pack_string(s, ""); }},
        {"str_abcd", [](ThreadStream *s) { threadstream_pack_string(s, "abcd"); }},
        {"str_null", [](ThreadStream *s) { threadstream_pack_string(s, NULL); }},
        {"buf_bin", [&](ThreadStream *s) { threadstream_pack_buffer(s, bin, 3); }},
        {"mixed",
         [](ThreadStream *s) {
             threadstream_pack_int(s, 7);
             threadstream_pack_string(s, "hello");
             threadstream_pack_float(s, 2.0f);
             // Two of the three letters are packed: the count given decides the size, not the
             // terminator of the source.
             threadstream_pack_buffer(s, "xyz", 2);
             threadstream_pack_int(s, 9);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.first);
        ThreadStream *s = dirty_stream();
        c.second(s);
        ASSERT_TRUE(golden.count(c.first));
        // The padding after each buffer is part of the comparison: zeros,
        // not what the pooled buffer held before.
        EXPECT_EQ(golden[c.first], stream_bytes(s));
        // Every encoding ends on a four-byte boundary, so the next count or integer starts on one.
        EXPECT_EQ(0u, s->length % 4);
        EXPECT_EQ(0u, s->failed);
        threadstream_free(s);
    }
}

// Capacity starts at 1024 and doubles until the request fits, in a single reallocation however
// many doublings that takes.
TEST_F(ThreadStreamTest, GrowthDoublesToTheNeededSize)
{
    ThreadStream *s = threadstream_allocate();
    EXPECT_EQ(1024u, s->capacity);
    // Read after the stream exists, so only growth could change the counter.
    const int before = allocations;
    for (uint32_t i = 0; i < 256; i++)
        ASSERT_EQ(1, threadstream_pack_int(s, i));
    EXPECT_EQ(1024u, s->length);
    EXPECT_EQ(1024u, s->capacity);
    EXPECT_EQ(before, allocations.load()) << "filling the first 1024 bytes must not reallocate";
    // The 257th integer needs 1028 bytes, four more than the buffer holds, which doubles it to
    // 2048.
    ASSERT_EQ(1, threadstream_pack_int(s, 256));
    EXPECT_EQ(2048u, s->capacity);
    EXPECT_EQ(1028u, s->length);
    for (uint32_t i = 0; i < 257; i++)
        EXPECT_EQ(i, threadstream_unpack_int(s));
    threadstream_free(s);

    // 1000 written + a 3000-byte buffer needs 4005: one jump to 4096.
    s = threadstream_allocate();
    ASSERT_EQ(1, threadstream_claim_space(s, 1000));
    s->length = 1000;
    std::vector<uint8_t> big(3000, 0x5A);
    ASSERT_EQ(1, threadstream_pack_buffer(s, big.data(), big.size()));
    EXPECT_EQ(4096u, s->capacity);
    // A count word of 4, then 3000 bytes plus a NUL, padded from 3001 to 3004: 1000 + 4 + 3004 =
    // 4008.
    EXPECT_EQ(1000u + 4 + 3000 + 4, s->length);

    // Claiming space grows without moving length.
    const uint64_t len = s->length;
    // The claim is counted from length: 4008 + 10000 = 14008, and doubling 4096 passes 8192 to
    // reach 16384.
    ASSERT_EQ(1, threadstream_claim_space(s, 10000));
    EXPECT_EQ(len, s->length);
    EXPECT_EQ(16384u, s->capacity);
    threadstream_free(s);
}

// A failed growth must leave data, length and capacity as they were, and the failed flag then
// blocks writing until the stream has gone through the pool.
TEST_F(ThreadStreamTest, FailedGrowthWritesNothingAndSticks)
{
    ThreadStream *s = threadstream_allocate();
    for (uint32_t i = 0; i < 256; i++)
        threadstream_pack_int(s, i);
    // Kept to show that the old buffer is still the stream's own after the failed reallocation.
    uint8_t *data = s->data;
    fail_allocations = 1;
    EXPECT_EQ(0, threadstream_pack_int(s, 1));
    fail_allocations = 0;
    EXPECT_EQ(1u, s->failed);
    EXPECT_EQ(1024u, s->length);
    EXPECT_EQ(1024u, s->capacity);
    EXPECT_EQ(data, s->data);
    // Every later write is refused at once, even one that would fit.
    s->length = 0;
    EXPECT_EQ(0, threadstream_pack_int(s, 1));
    EXPECT_EQ(0, threadstream_pack_string(s, "x"));
    // Even an empty buffer is refused.
    EXPECT_EQ(0, threadstream_pack_buffer(s, NULL, 0));
    EXPECT_EQ(0, threadstream_claim_space(s, 4));
    EXPECT_EQ(0u, s->length);
    EXPECT_EQ(1, threadstream_eos(s));
    threadstream_free(s);

    // With the pool empty and no memory for a new stream: NULL.
    ThreadStream *held = threadstream_allocate();
    // The pool held just this stream, so it is handed out again and the pool is left empty for the
    // next allocation to fail.
    EXPECT_EQ(s, held);
    fail_allocations = 1;
    EXPECT_EQ(nullptr, threadstream_allocate());
    fail_allocations = 0;
    EXPECT_EQ(0, threadstream_pool_count());
    threadstream_free(held);
}

TEST_F(ThreadStreamTest, BuffersOfFourGibibytesOrMoreAreRefused)
{
    static const char byte = 'x';
    // Refused before the bytes are looked at, so a one-byte source will do.
    for (uint64_t n : {(uint64_t)0xFFFFFFFFu, (uint64_t)1 << 32, ((uint64_t)1 << 32) + 3}) {
        // Cut to 32 bits, the last two sizes would become 0 and 3 and look harmless, so the check
        // has to be made on the full 64-bit value.
        SCOPED_TRACE(n);
        ThreadStream *s = threadstream_allocate();
        threadstream_pack_int(s, 13);
        EXPECT_EQ(0, threadstream_pack_buffer(s, &byte, n));
        EXPECT_EQ(1u, s->failed) << "a command missing its buffer must not reach a reader";
        // Only the integer packed earlier remains; no count word was written for the refused
        // buffer.
        EXPECT_EQ(4u, s->length);
        threadstream_free(s);
    }
}

TEST_F(ThreadStreamTest, ReadsStopAtTheWrittenEnd)
{
    ThreadStream *s = threadstream_allocate();

    // A u32 with 3 bytes left.
    stream_of(s, {1, 2, 3});
    EXPECT_EQ(0u, threadstream_unpack_int(s));
    EXPECT_EQ(1u, s->failed);
    // A value that does not fit is not partly consumed, yet the stream reports its end so that a
    // read loop stops.
    EXPECT_EQ(0u, s->read_position);
    EXPECT_EQ(1, threadstream_eos(s));
    // A value that lies within length is still returned after an overrun.
    stream_of(s, {5, 0, 0, 0});
    EXPECT_EQ(5u, threadstream_unpack_int(s));
    // The four bytes are used up by now, so further reads give zero.
    EXPECT_FLOAT_EQ(0.0f, threadstream_unpack_float(s));
    EXPECT_EQ(0u, threadstream_unpack_size_t(s));
    threadstream_free(s);

    // A buffer whose count says 100 with 20 bytes after it.
    s = threadstream_allocate();
    std::vector<uint8_t> bytes = {100, 0, 0, 0};
    bytes.resize(24, 'z');
    stream_of(s, bytes);
    // A value no read here would produce, to show that the count is cleared on failure.
    uint32_t n = 77;
    EXPECT_STREQ("", threadstream_unpack_buffer(s, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(1u, s->failed);
    // The count word was complete and is consumed; the bytes it promised are not.
    EXPECT_EQ(4u, s->read_position);
    threadstream_free(s);

    // Only part of a count word.
    s = threadstream_allocate();
    stream_of(s, {1, 0});
    EXPECT_STREQ("", threadstream_unpack_string(s, NULL));
    EXPECT_EQ(1u, s->failed);
    EXPECT_EQ(0u, s->read_position);
    threadstream_free(s);

    // A count that fits but no NUL after the bytes: not ours, refused.
    s = threadstream_allocate();
    // The count of 3 covers 'a' to 'c', and 'd' stands where the NUL belongs.
    stream_of(s, {3, 0, 0, 0, 'a', 'b', 'c', 'd'});
    EXPECT_STREQ("", threadstream_unpack_buffer(s, &n));
    EXPECT_EQ(1u, s->failed);
    threadstream_free(s);
}

TEST_F(ThreadStreamTest, BuffersReadBackInPlace)
{
    ThreadStream *s = threadstream_allocate();
    threadstream_pack_string(s, NULL);
    threadstream_pack_string(s, "");
    threadstream_pack_string(s, "abcd");
    const uint8_t bin[] = {0, 1, 2, 0, 4};
    threadstream_pack_buffer(s, bin, sizeof bin);
    // Copied in with memcpy, so it is stored in the host's byte order, which is how
    // threadstream_unpack_size_t must read it.
    uint64_t raw = 0x0102030405060708ull;
    threadstream_claim_space(s, 8);
    memcpy(s->data + s->length, &raw, 8);
    s->length += 8;

    uint32_t n = 99;
    // NULL and the empty string both report a count of 0 and differ only in the pointer. NULL
    // takes up just its count word, hence the position of 4.
    EXPECT_EQ(nullptr, threadstream_unpack_string(s, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(4u, s->read_position);
    EXPECT_STREQ("", threadstream_unpack_string(s, &n));
    EXPECT_EQ(0u, n);
    const char *p = threadstream_unpack_string(s, &n);
    EXPECT_STREQ("abcd", p);
    EXPECT_EQ(4u, n);
    // The result points into the stream's own buffer, so it must not be used once the stream has
    // been freed or has grown.
    EXPECT_GE(p, (const char *)s->data);
    EXPECT_LT(p, (const char *)s->data + s->length);
    p = threadstream_unpack_buffer(s, &n);
    // The data contains zero bytes, so its length has to come from the count.
    ASSERT_EQ(5u, n);
    EXPECT_EQ(0, memcmp(p, bin, 5));
    EXPECT_EQ(0x0102030405060708ull, threadstream_unpack_size_t(s));
    EXPECT_EQ(1, threadstream_eos(s));
    EXPECT_EQ(0u, s->failed);
    threadstream_free(s);
}

TEST_F(ThreadStreamTest, NullArgumentsDoNothing)
{
    EXPECT_EQ(0, threadstream_pack_int(NULL, 1));
    EXPECT_EQ(0, threadstream_pack_float(NULL, 1));
    EXPECT_EQ(0, threadstream_pack_string(NULL, "a"));
    EXPECT_EQ(0, threadstream_pack_buffer(NULL, "a", 1));
    EXPECT_EQ(0, threadstream_claim_space(NULL, 1));
    // NULL counts as being at its end, so a loop that reads until the end stops at once.
    EXPECT_EQ(1, threadstream_eos(NULL));
    EXPECT_EQ(0u, threadstream_unpack_int(NULL));
    EXPECT_EQ(0u, threadstream_unpack_size_t(NULL));
    // The fallback for a missing stream is an empty string; a null pointer is kept for a packed
    // NULL.
    EXPECT_STREQ("", threadstream_unpack_buffer(NULL, NULL));
    threadstream_free(NULL);
    threadstreamqueue_putitem(NULL, NULL);
    EXPECT_EQ(nullptr, threadstreamqueue_getitem(NULL));
    EXPECT_EQ(0, threadstreamqueue_getcount(NULL));
    threadstreamqueue_free(NULL);
}

TEST_F(ThreadStreamTest, PoolHandsStreamsBackWithTheirCapacity)
{
    ThreadStream *s = threadstream_allocate();
    // 5000 bytes take the capacity from 1024 by doubling to 8192, which the stream must still have
    // after its trip through the pool.
    threadstream_claim_space(s, 5000);
    threadstream_pack_int(s, 1);
    threadstream_unpack_int(s);
    // Set by hand to show that recycling clears it, along with both positions.
    s->failed = 1;
    threadstream_free(s);
    EXPECT_EQ(1, threadstream_pool_count());
    ThreadStream *again = threadstream_allocate();
    EXPECT_EQ(s, again);
    EXPECT_EQ(8192u, again->capacity);
    EXPECT_EQ(0u, again->length);
    EXPECT_EQ(0u, again->read_position);
    EXPECT_EQ(0u, again->failed);
    EXPECT_EQ(nullptr, again->next);
    EXPECT_EQ(0, threadstream_pool_count());
    threadstream_free(again);
}

TEST_F(ThreadStreamTest, QueueIsFirstInFirstOut)
{
    ThreadStreamQueue *q = threadstreamqueue_allocate();
    ASSERT_NE(nullptr, q);
    ThreadStream *a = threadstream_allocate(), *b = threadstream_allocate(), *c = threadstream_allocate();
    threadstreamqueue_putitem(q, a);
    // A NULL item is ignored and must not be counted, as the 3 below confirms.
    threadstreamqueue_putitem(q, NULL);
    threadstreamqueue_putitem(q, b);
    threadstreamqueue_putitem(q, c);
    EXPECT_EQ(3, threadstreamqueue_getcount(q));
    EXPECT_EQ(a, threadstreamqueue_getitem(q));
    // The link is cleared on the way out, so a taken stream no longer leads into the queue.
    EXPECT_EQ(nullptr, a->next);
    EXPECT_EQ(2, threadstreamqueue_getcount(q));
    EXPECT_EQ(b, threadstreamqueue_getitem(q));
    EXPECT_EQ(1, threadstreamqueue_getcount(q));
    EXPECT_EQ(c, threadstreamqueue_getitem(q));
    EXPECT_EQ(0, threadstreamqueue_getcount(q));
    EXPECT_EQ(nullptr, threadstreamqueue_getitem(q));
    EXPECT_EQ(0, threadstreamqueue_getcount(q));
    // Emptied and used again: the tail was reset.
    threadstreamqueue_putitem(q, b);
    EXPECT_EQ(b, threadstreamqueue_getitem(q));

    // Freeing a queue with two streams puts both into the pool.
    threadstreamqueue_putitem(q, a);
    threadstreamqueue_putitem(q, b);
    // c goes straight to the pool while a and b get there through the queue, which makes the three
    // counted below.
    threadstream_free(c);
    threadstreamqueue_free(q);
    EXPECT_EQ(3, threadstream_pool_count());
    // A set, because the order in which the pool hands streams out is not part of the test.
    std::set<ThreadStream *> got = {threadstream_allocate(), threadstream_allocate(), threadstream_allocate()};
    EXPECT_EQ((std::set<ThreadStream *>{a, b, c}), got);
    for (ThreadStream *s : got)
        threadstream_free(s);
}

// Several producers fill streams and queue them; several consumers take,
// check and free them. Every stream arrives exactly once, intact, and once
// the pool is warm nothing is allocated.
TEST_F(ThreadStreamTest, StressManyProducersAndConsumers)
{
    constexpr int producers = 4, consumers = 3, per_producer = 20000, in_flight_limit = 16;
    constexpr int total = producers * per_producer;

    // Warm the pool with more streams than can ever be in use at once.
    {
        std::vector<ThreadStream *> warm;
        // That is 16 + 8 + 3 + 4 = 31 streams. The producers' check of the count and their put are
        // separate steps, so all four can pass at a count of 15, giving 19 queued or being filled,
        // plus one in each of three consumers: 22 at most. They are all held before any is freed,
        // since otherwise the pool would hand out the same stream again.
        for (int i = 0; i < in_flight_limit + 2 * producers + consumers + 4; i++)
            warm.push_back(threadstream_allocate());
        for (ThreadStream *s : warm)
            threadstream_free(s);
    }
    const int pooled = threadstream_pool_count();

    ThreadStreamQueue *q = threadstreamqueue_allocate();
    // One counter per id, all starting at zero.
    std::vector<std::atomic<int>> seen(total);
    std::atomic<int> received{0}, corrupt{0};
    std::atomic<bool> go{false};

    auto producer = [&](int p) {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < per_producer; i++) {
            // Holds the producers back so that the number of streams in use stays below what the
            // pool was warmed with.
            while (threadstreamqueue_getcount(q) >= in_flight_limit)
                std::this_thread::yield();
            ThreadStream *s = threadstream_allocate();
            // Ids do not overlap: producer 0 uses 0 to 19999 and producer 3 uses 60000 to 79999.
            const uint32_t id = (uint32_t)(p * per_producer + i);
            char text[32];
            SDL_snprintf(text, sizeof text, "stream %u", id);
            threadstream_pack_int(s, id);
            threadstream_pack_string(s, text);
            // The complement comes last, so a stream that was cut short or mixed with another does
            // not match its first word.
            threadstream_pack_int(s, ~id);
            threadstreamqueue_putitem(q, s);
        }
    };
    auto consumer = [&]() {
        while (!go)
            std::this_thread::yield();
        while (received < total) {
            ThreadStream *s = threadstreamqueue_getitem(q);
            // An empty queue does not mean the work is done, so the loop goes back to checking
            // received.
            if (!s) {
                std::this_thread::yield();
                continue;
            }
            const uint32_t id = threadstream_unpack_int(s);
            char text[32];
            SDL_snprintf(text, sizeof text, "stream %u", id);
            // Points into the stream, so the comparison has to come before the free.
            const char *got = threadstream_unpack_string(s, NULL);
            // The order matters: the id is range-checked before it indexes seen, and the last
            // integer is read before the end of the stream is tested.
            if (id >= (uint32_t)total || SDL_strcmp(got, text) != 0 || threadstream_unpack_int(s) != ~id ||
                !threadstream_eos(s) || s->failed)
                corrupt++;
            else
                seen[id]++;
            threadstream_free(s);
            // Corrupt streams count as well, or the consumers would wait forever for the total.
            received++;
        }
    };

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++)
        threads.emplace_back(producer, p);
    for (int c = 0; c < consumers; c++)
        threads.emplace_back(consumer);
    // Taken while the threads still wait for go and after the queue was made, so the difference
    // covers only the streaming itself.
    const int before = allocations;
    go = true;
    for (auto &t : threads)
        t.join();
    const int during = allocations - before;

    EXPECT_EQ(0, corrupt.load());
    int missing = 0, duplicated = 0;
    for (auto &n : seen) {
        // Adds 1 for each id that never arrived; the next line does the same for ids that arrived
        // more than once.
        missing += n == 0;
        duplicated += n > 1;
    }
    EXPECT_EQ(0, missing);
    EXPECT_EQ(0, duplicated);
    EXPECT_EQ(0, threadstreamqueue_getcount(q));
    // Compared after the join, when every consumer has freed its last stream, so the pool must be
    // back at its warmed size.
    EXPECT_EQ(pooled, threadstream_pool_count()) << "streams were lost or made anew";
    EXPECT_EQ(0, during) << "the steady state allocated";
    threadstreamqueue_free(q);
}
