#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <physfs.h>

#include "core/cvar.h"
#include "core/janitor.h"
#include "render/renderstream.h"
#include "render/scene_format.h"
#include "support/oracle.h"

// A recording as the independent Python reader saw it.
struct Recording {
    std::string magic;
    unsigned version = 0;
    struct Record {
        uint32_t length, time_ms, kind;
        std::vector<uint8_t> bytes;
    };
    std::vector<Record> records;
    std::vector<std::string> errors;
};

static Recording read_recording(const std::string &path)
{
    Recording r;
    int status = 0;
    const std::string out = support::run_python("tests/fixtures/streams/read_renderstream.py", path, &status);
    // Without the reader there would be no records and no complaint, so an error is entered for
    // the tests to find.
    if (status == -1) {
        r.errors.push_back("no reader");
        return r;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string what;
        in >> what;
        if (what == "header") {
            in >> r.magic >> r.version;
        } else if (what == "record") {
            Recording::Record rec;
            std::string hex;
            in >> rec.length >> rec.time_ms >> rec.kind >> hex;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                rec.bytes.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), NULL, 16));
            r.records.push_back(rec);
        } else if (what == "error") {
            r.errors.push_back(line);
        }
    }
    return r;
}

static bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class RenderStreamTest : public ::testing::Test {
protected:
    std::string dir;

    // Called by the tests instead of SetUp because the worker count differs: with 2 CPUs jobs wait
    // for janitor_tick, with 8 there are worker threads.
    void start(int cpu_count)
    {
        char tmpl[] = "/tmp/renderstream-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_NE(0, PHYSFS_init(NULL));
        ASSERT_NE(0, PHYSFS_setWriteDir(dir.c_str()));
        ASSERT_EQ(1, cvar_init());
        ASSERT_EQ(1, threadstream_init());
        ASSERT_EQ(1, janitor_init_with_cpu_count(cpu_count));
        // The start time is a global that survives the previous test; zeroing it lets this run's
        // first stamp be 0 again.
        SDL_AtomicSet(&renderstream_start_ticks, 0);
        ASSERT_EQ(1, renderstream_init());
    }
    // The janitor stops first, so no job can use the recorder or the stream pool after they are
    // gone. Some tests have already called these quit functions, so they have to bear a second
    // call.
    void TearDown() override
    {
        janitor_quit();
        renderstream_quit();
        threadstream_quit();
        cvar_quit();
        if (PHYSFS_isInit()) PHYSFS_deinit();
        if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
    }
    std::string path(const char *name) { return dir + "/" + name; }

    // A scene as the tick makes it: header, a command or two, stamped when
    // it is queued.
    static ThreadStream *scene(uint32_t id)
    {
        ThreadStream *s = threadstream_allocate();
        scene_write_header(s);
        // The id is stored as the grid's first float, where the ordering test finds it again.
        SceneSetGrid g = {(float)id, 720, -1};
        scene_write_set_grid(s, &g);
        // Id 12 gives five times 'm', id 1 a single 'b', and id 7 an empty text.
        std::string text(id % 7, 'a' + id % 26); // varied lengths, so padding shows
        scene_write_open_url(s, scene_buffer(text.c_str()));
        const uint32_t t = SDL_SwapLE32(renderstream_time_ms());
        // The time goes over the first four bytes of the finished stream. This comes before
        // queueing, because the stream belongs to the recorder afterwards.
        memcpy(s->data, &t, 4);
        return s;
    }
    // Take this copy before queueing: once the job has run, the stream is back in the pool.
    static std::vector<uint8_t> bytes_of(const ThreadStream *s)
    {
        return std::vector<uint8_t>(s->data, s->data + s->length);
    }
    // One block of the audio output: 1024 stereo float frames.
    static std::vector<float> audio_block(float base)
    {
        std::vector<float> v(2048);
        // The 2048 samples take 8192 bytes. Steps of 1/4096 stay less than 0.5 above base, so
        // blocks with different whole-number bases share no value.
        for (size_t i = 0; i < v.size(); i++)
            v[i] = base + (float)i / 4096.0f;
        return v;
    }
};

TEST_F(RenderStreamTest, EmptyNameRecordsNothingAndLocksTheName)
{
    start(2); // no workers: jobs run at janitor_tick
    ASSERT_EQ(0, janitor_thread_count());
    EXPECT_EQ(0u, cvar_islocked("renderstream.filename"));

    ThreadStream *first = scene(1);
    int pooled = threadstream_pool_count();
    EXPECT_EQ(1, renderstream_queue_scene(first));
    EXPECT_EQ(pooled, threadstream_pool_count()) << "the first scene waits for its job";
    janitor_tick();
    EXPECT_EQ(pooled + 1, threadstream_pool_count());
    EXPECT_EQ(1u, cvar_islocked("renderstream.filename"));
    EXPECT_EQ(0, cvar_set("renderstream.filename", "late.qor"));

    // Recording is off now: scenes go straight back, audio is ignored.
    ThreadStream *s = scene(2);
    // Measured after scene() has taken its stream out, so one more means that this stream came
    // back.
    pooled = threadstream_pool_count();
    EXPECT_EQ(1, renderstream_queue_scene(s));
    EXPECT_EQ(pooled + 1, threadstream_pool_count());
    std::vector<float> block = audio_block(0);
    final_audio_mix(NULL, block.data(), (int32_t)(block.size() * sizeof(float)));
    EXPECT_EQ(pooled + 1, threadstream_pool_count());
    janitor_tick();
    EXPECT_FALSE(file_exists(path("late.qor")));
    EXPECT_EQ(1, renderstream_queue_scene(NULL));
}

TEST_F(RenderStreamTest, WritesHeaderAndRecordsInQueueOrder)
{
    start(2);
    ASSERT_EQ(1, cvar_set("renderstream.filename", "run.qor"));

    std::vector<std::vector<uint8_t>> expect;
    ThreadStream *a = scene(1);
    expect.push_back(bytes_of(a));
    ASSERT_EQ(1, renderstream_queue_scene(a));
    std::vector<float> block = audio_block(0.25f);
    final_audio_mix(NULL, block.data(), (int32_t)(block.size() * sizeof(float)));
    ThreadStream *b = scene(12);
    expect.push_back(bytes_of(b));
    ASSERT_EQ(1, renderstream_queue_scene(b));
    janitor_tick();
    EXPECT_EQ(0, cvar_set("renderstream.filename", "other.qor")) << "the name is locked once recording began";
    // Both calls come before the file is read: first no job may be left, then the recorder can
    // finish the file.
    janitor_quit();
    renderstream_quit();

    Recording r = read_recording(path("run.qor"));
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
    EXPECT_EQ("QORENDER", r.magic);
    EXPECT_EQ(4u, r.version);
    ASSERT_EQ(3u, r.records.size());
    // Kind 1 is a scene and kind 0 is audio, so 1, 0, 1 is the order of the three calls above.
    EXPECT_EQ(1u, r.records[0].kind);
    EXPECT_EQ(0u, r.records[1].kind);
    EXPECT_EQ(1u, r.records[2].kind);
    EXPECT_EQ(0u, r.records[0].time_ms) << "the first stamp of a run is 0";
    EXPECT_EQ(expect[0], r.records[0].bytes);
    EXPECT_EQ(expect[1], r.records[2].bytes);
    EXPECT_EQ(expect[1].size(), r.records[2].length);
    // The audio record: 8200 bytes, its time, kind 0, then the samples.
    ASSERT_EQ(8200u, r.records[1].length);
    EXPECT_GE(r.records[1].time_ms, r.records[0].time_ms);
    EXPECT_EQ(0, memcmp(block.data(), r.records[1].bytes.data() + 8, 8192));
    EXPECT_FALSE(file_exists(path("other.qor")));
}

TEST_F(RenderStreamTest, AudioCanTakeTheFirstStamp)
{
    start(2);
    ASSERT_EQ(1, cvar_set("renderstream.filename", "audio.qor"));
    std::vector<float> block = audio_block(-1);
    final_audio_mix(NULL, block.data(), (int32_t)(block.size() * sizeof(float)));
    ASSERT_EQ(1, renderstream_queue_scene(scene(3)));
    janitor_tick();
    renderstream_quit();
    Recording r = read_recording(path("audio.qor"));
    ASSERT_EQ(2u, r.records.size());
    EXPECT_EQ(0u, r.records[0].kind);
    EXPECT_EQ(0u, r.records[0].time_ms);
    EXPECT_EQ(1u, r.records[1].kind);
}

// Scenes from one thread and audio from another, written by a worker: every
// record arrives, and each producer's records keep their order.
TEST_F(RenderStreamTest, WorkerKeepsEachProducersOrder)
{
    start(8);
    ASSERT_GT(janitor_thread_count(), 0);
    ASSERT_EQ(1, cvar_set("renderstream.filename", "threads.qor"));
    constexpr int per_thread = 200;
    std::thread render([] {
        for (int i = 0; i < per_thread; i++)
            renderstream_queue_scene(scene((uint32_t)i));
    });
    std::thread audio([this] {
        for (int i = 0; i < per_thread; i++) {
            // The block dies with each turn of the loop, so its samples must be copied before a
            // worker writes them. Base i makes the first sample the block's number.
            std::vector<float> block = audio_block((float)i);
            final_audio_mix(NULL, block.data(), (int32_t)(block.size() * sizeof(float)));
        }
    });
    render.join();
    audio.join();
    janitor_quit();
    renderstream_quit();

    Recording r = read_recording(path("threads.qor"));
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ((size_t)(2 * per_thread), r.records.size());
    int next_scene = 0, next_audio = 0;
    for (auto &rec : r.records) {
        if (rec.kind == STREAM_RECORD_SCENE) {
            float origin_x;
            // Offset 12 lies past the time, the kind and one more 4-byte word, and holds the id
            // given to scene().
            memcpy(&origin_x, rec.bytes.data() + 12, 4);
            EXPECT_EQ((float)next_scene++, origin_x);
        } else {
            ASSERT_EQ(8200u, rec.length);
            float first;
            memcpy(&first, rec.bytes.data() + 8, 4);
            EXPECT_EQ((float)next_audio++, first);
        }
    }
    EXPECT_EQ(per_thread, next_scene);
    EXPECT_EQ(per_thread, next_audio);
}

TEST_F(RenderStreamTest, UnopenableFileTurnsRecordingOff)
{
    start(2);
    ASSERT_EQ(1, cvar_set("renderstream.filename", "no/such/dir/x.qor"));
    ASSERT_EQ(1, renderstream_queue_scene(scene(1)));
    janitor_tick();
    ThreadStream *s = scene(2);
    const int pooled = threadstream_pool_count();
    EXPECT_EQ(1, renderstream_queue_scene(s));
    EXPECT_EQ(pooled + 1, threadstream_pool_count()) << "recording off: straight back to the pool";
}

TEST_F(RenderStreamTest, RefusedJobReturnsTheStream)
{
    start(2);
    ASSERT_EQ(1, cvar_set("renderstream.filename", "late.qor"));
    // With the janitor stopped the job is refused. The call returns 0, yet the stream still goes
    // to the pool, so the caller must not free it.
    janitor_quit();
    ThreadStream *s = scene(1);
    const int pooled = threadstream_pool_count();
    EXPECT_EQ(0, renderstream_queue_scene(s));
    EXPECT_EQ(pooled + 1, threadstream_pool_count());
}

// The disk fills up (a file-size limit in a child process): no partial file
// is left, whether the header or a later record is cut.
TEST_F(RenderStreamTest, ShortWriteDeletesTheFile)
{
    // The magic alone is 8 bytes, so a limit of 6 cuts the header. With 200 the header fits, and
    // the 8 scenes together run past the limit.
    const struct {
        const char *name;
        rlim_t limit;
        int records;
    } cases[] = {{"cut_header.qor", 6, 1}, {"cut_record.qor", 200, 8}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/renderstream-full-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        const std::string d = tmpl;
        // The limit is set in a child because an ordinary process cannot raise a lowered hard
        // limit again. The child reports through its exit status, as gtest failures there would
        // not reach the parent.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error,
            // as on a full disk.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            int ok = PHYSFS_init(NULL) && PHYSFS_setWriteDir(d.c_str()) && cvar_init() && threadstream_init() &&
                     janitor_init_with_cpu_count(2) && renderstream_init() && cvar_set("renderstream.filename", c.name);
            for (int i = 0; ok && i < c.records; i++)
                ok = renderstream_queue_scene(scene(40 + i));
            janitor_tick();
            // Created and then deleted: no file remains while the run goes on.
            struct stat st;
            // Looked up before renderstream_quit, so the file must have been deleted when the
            // write failed and not at shutdown.
            const bool gone = stat((d + "/" + c.name).c_str(), &st) != 0;
            renderstream_quit();
            // _exit skips exit handlers and does not flush stdio buffers copied by fork. It also
            // keeps the child from running on into the remaining tests.
            _exit(ok && gone ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_FALSE(file_exists(d + "/" + c.name));
        system(("rm -rf '" + d + "'").c_str());
    }
}
