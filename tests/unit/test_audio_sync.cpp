// The tick's audio step over a real interpreter and a real OpenAL device:
// the game's audio Hash in, sources and the Hash's engine fields out.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <AL/al.h>
#include <SDL.h>
#include <physfs.h>
#include <mruby.h>
#include <mruby/class.h>
#include <mruby/compile.h>
#include <mruby/data.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "bindings/audio_sync.h"
#include "bindings/ffi.h"
#include "host/game.h"
#include "core/ruby_call.h"
#include "support/interpreter.h"
#include "support/mixer.h"

namespace {

std::string dir;
std::vector<std::string> logged;
std::atomic<int> &blocks = support::mix_counts.blocks;
std::atomic<int> &nonfinite_blocks = support::mix_counts.nonfinite;
std::atomic<int> &loud_blocks = support::mix_counts.loud;

void keep_log(void *, int, SDL_LogPriority, const char *message) { logged.push_back(message); }

// Polls up to 2000 times with 5 ms between tries, so it gives up after roughly ten seconds. The
// condition may have side effects, and most callers run tick() inside it because entries are only
// removed by a tick. One last try follows the final sleep.
bool wait_for(const std::function<bool()> &done)
{
    for (int i = 0; i < 2000; i++) {
        if (done()) return true;
        SDL_Delay(5);
    }
    return done();
}

int playing()
{
    int n = 0;
    for (AudioSource *s = audio_playlist; s; s = s->next)
        n++;
    return n;
}

const char *runtime_rb = R"RUBY(
$audio = {}
class TestRuntime
  def audio
    raise "audio is broken" if $broken
    $audio_answer || $audio
  end
end
$rt = TestRuntime.new
)RUBY";

class AudioSyncTest : public ::testing::Test {
protected:
    // Runs once for the suite because it starts external programs. It leaves a one-second stereo
    // tone, a 0.1-second mono tone and a text file that is no sound, so decoding can succeed,
    // finish quickly or fail.
    static void SetUpTestSuite()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/brambleoak-audiosync-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const char *cmds[] = {
            "sox -n -r 44100 -c 2 -b 16 '%s/tone.wav' synth 1.0 sine 440 vol 0.5",
            "sox -n -r 22050 -c 1 -b 16 '%s/short.wav' synth 0.1 sine 440 vol 0.5",
            "echo 'not a sound' > '%s/notes.txt'",
        };
        for (const char *c : cmds) {
            char cmd[1024];
            snprintf(cmd, sizeof(cmd), c, dir.c_str());
            ASSERT_EQ(system(cmd), 0) << cmd << " (is sox installed? tools/setup-debian.sh)";
        }
        ASSERT_NE(PHYSFS_init(NULL), 0);
        // A NULL mount point puts the directory at the root of the PhysicsFS tree, which is why
        // entries can say 'tone.wav' with no path.
        ASSERT_NE(PHYSFS_mount(dir.c_str(), NULL, 0), 0);
    }

    static void TearDownTestSuite()
    {
        PHYSFS_deinit();
        system(("rm -rf '" + dir + "'").c_str());
    }

    void SetUp() override
    {
        logged.clear();
        support::reset_mix_counts();
        SDL_LogSetOutputFunction(keep_log, NULL);
        audio_mix_sink = support::counting_mix_sink;
        ASSERT_EQ(audio_init(), 1);
        mrb = support::open_game_interpreter();
        // The class the FFI module defines, as the engine's start-up would.
        struct RClass *ffi = mrb_define_module(mrb, "FFI");
        ffi_cptr_class = mrb_define_class_under(mrb, ffi, "CPtr", mrb->object_class);
        MRB_SET_INSTANCE_TT(ffi_cptr_class, MRB_TT_DATA);
        ruby(runtime_rb);
        game_state.runtime = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$rt"));
    }

    void TearDown() override
    {
        // Audio goes down before the interpreter closes, since dynamic sources hold Ruby callables
        // that belong to it.
        audio_quit();
        support::close_game_interpreter(mrb);
        // The class died with its interpreter; the next SetUp defines a new one.
        ffi_cptr_class = NULL;
        SDL_LogSetOutputFunction(NULL, NULL);
    }

    // Evaluates code at top level and fails the test, quoting the code, if it leaves an exception
    // pending.
    mrb_value ruby(const std::string &code)
    {
        mrb_value v = mrb_load_string(mrb, code.c_str());
        EXPECT_NO_PENDING_EXCEPTION(mrb) << code;
        return v;
    }

    std::string inspect(const std::string &code)
    {
        // The parentheses make .inspect apply to the whole expression and not just to its last
        // operand. A result that is no String, as after an exception, comes back as "?".
        mrb_value v = ruby("(" + code + ").inspect");
        return mrb_string_p(v) ? std::string(RSTRING_PTR(v), RSTRING_LEN(v)) : "?";
    }

    bool truthy(const std::string &code) { return mrb_test(ruby(code)); }

    // Accepts Floats only. An Integer gives NAN, which equals nothing, so a forgotten conversion
    // fails the comparison; that is why callers write $calls.to_f.
    double number(const std::string &code)
    {
        mrb_value v = ruby(code);
        return mrb_float_p(v) ? mrb_float(v) : NAN;
    }

    // Runs one audio step. Exceptions from game code have to be dealt with inside the step, so one
    // still pending afterwards is a failure even in the tests that raise on purpose.
    void tick()
    {
        audio_sync_sources();
        EXPECT_NO_PENDING_EXCEPTION(mrb);
    }

    bool said(const char *text)
    {
        for (const std::string &s : logged)
            if (s.find(text) != std::string::npos) return true;
        return false;
    }

    mrb_state *mrb = NULL;
};

TEST_F(AudioSyncTest, EntryFieldsConvert)
{
    // A missing or nil gain or pitch becomes 1, while a value of the wrong type becomes 0: {gain:
    // nil} plays at full volume and {gain: true} is mute. Strings are not parsed, so x: '1' gives
    // 0. The two flags follow Ruby truth, where 0 and [] count as true.
    struct Case {
        const char *entry;
        float x, y, z, playtime, gain, pitch;
        uint32_t looping, paused;
    } cases[] = {
        {"{}", 0, 0, 0, 0, 1, 1, 0, 0},
        {"{x: 1, y: 2.5, z: -3, playtime: 0.75, gain: 0.5, pitch: 2}", 1, 2.5f, -3, 0.75f, 0.5f, 2, 0, 0},
        {"{x: '1', y: nil, z: :z, playtime: '2', gain: nil, pitch: nil}", 0, 0, 0, 0, 1, 1, 0, 0},
        {"{gain: true, pitch: 'fast', looping: true, paused: 0}", 0, 0, 0, 0, 0, 0, 1, 1},
        {"{gain: false, pitch: [], looping: false, paused: nil}", 0, 0, 0, 0, 0, 0, 0, 0},
        {"{looping: 'yes', paused: []}", 0, 0, 0, 0, 1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        AudioSource s;
        // Fills the record with junk so that a field the sync fails to write shows up, even where
        // 0 is expected. The kind is set afterwards because the fill overwrites it too.
        memset(&s, 0xAB, sizeof(s));
        s.kind = AUDIO_SOURCE_FILE;
        audio_source_sync(mrb, ruby(c.entry), &s);
        EXPECT_EQ(s.x, c.x);
        EXPECT_EQ(s.y, c.y);
        EXPECT_EQ(s.z, c.z);
        EXPECT_EQ(s.playtime, c.playtime);
        EXPECT_EQ(s.gain, c.gain);
        EXPECT_EQ(s.pitch, c.pitch);
        EXPECT_EQ(s.looping, c.looping);
        EXPECT_EQ(s.paused, c.paused);
    }
    // A dynamic record takes its callable from the input every time.
    AudioSource s;
    memset(&s, 0, sizeof(s));
    s.kind = AUDIO_SOURCE_DYNAMIC_PROCEDURAL;
    ruby("$l = -> { [] }");
    audio_source_sync(mrb, ruby("{input: [1, 44100, $l]}"), &s);
    EXPECT_TRUE(mrb_obj_eq(mrb, s.callable, ruby("$l")));
    // This input has no third element, so the callable must turn nil and not stay at the lambda
    // from the sync before.
    audio_source_sync(mrb, ruby("{input: [1, 44100]}"), &s);
    EXPECT_TRUE(mrb_nil_p(s.callable));
}

TEST_F(AudioSyncTest, FileEntryStartsReportsAndLeavesWhenDone)
{
    ruby("$audio[:blip] = {input: 'short.wav'}");
    tick();
    EXPECT_EQ(inspect("$audio[:blip][:cptr].class"), "FFI::CPtr");
    // The game supplied only :input; the first tick added the other three keys to the game's own
    // Hash.
    EXPECT_EQ(inspect("$audio[:blip].keys.sort"), "[:cptr, :input, :length, :playtime]");
    EXPECT_FLOAT_EQ((float)number("$audio[:blip][:length]"), 0.1f);
    EXPECT_EQ(number("$audio[:blip][:playtime]"), 0.0);
    ASSERT_EQ(playing(), 1);
    EXPECT_EQ(audio_playlist->kind, (uint32_t)AUDIO_SOURCE_FILE);
    EXPECT_STREQ(audio_playlist->path, "short.wav");
    // The game never deletes this entry. The tick that finds the sound finished takes out both the
    // key and the source.
    ASSERT_TRUE(wait_for([&] {
        tick();
        return !truthy("$audio.key?(:blip)");
    }));
    EXPECT_EQ(playing(), 0);
    EXPECT_TRUE(logged.empty());
}

TEST_F(AudioSyncTest, DeletedEntryStopsAndComesBackStale)
{
    // $a is a second reference to the same Hash, so its handle can still be examined after the key
    // has left $audio.
    ruby("$a = {input: 'tone.wav', looping: true}; $audio[:a] = $a");
    tick();
    ASSERT_EQ(playing(), 1);
    ruby("$audio.delete(:a)");
    tick();
    EXPECT_EQ(playing(), 0);
    // The old handle is emptied, so it cannot name a newer source that
    // happens to get the same address.
    mrb_value cptr = ruby("$a[:cptr]");
    ASSERT_TRUE(mrb_data_p(cptr));
    EXPECT_EQ(DATA_PTR(cptr), nullptr);

    ruby("$audio[:b] = {input: 'tone.wav', looping: true}");
    tick();
    ASSERT_EQ(playing(), 1);
    AudioSource *b = audio_playlist;
    // The old entry returns with its emptied handle. It must be dropped and not started afresh,
    // and :b must keep the very same record, which the pointer comparison below checks.
    ruby("$audio[:a] = $a");
    tick();
    EXPECT_FALSE(truthy("$audio.key?(:a)"));
    EXPECT_TRUE(truthy("$audio.key?(:b)"));
    EXPECT_EQ(playing(), 1);
    EXPECT_EQ(audio_playlist, b);
}

TEST_F(AudioSyncTest, UnusableEntriesGoWithoutASound)
{
    // Each entry has one defect, and several would play without it: the last three name a good
    // file but carry a foreign handle, an empty handle or a frozen Hash. 2**40 does not fit in 32
    // bits, so cutting it down would hide the bad rate. In the raw string, \0 reaches Ruby as an
    // escape and becomes a NUL inside the path.
    ruby(R"RUBY(
      $audio[:not_a_hash] = 5
      $audio[:no_input] = {}
      $audio[:nil_input] = {input: nil}
      $audio[:two] = {input: [2, 48000]}
      $audio[:number] = {input: 42}
      $audio[:not_callable] = {input: [1, 44100, 7]}
      $audio[:nul] = {input: "short\0.wav"}
      $audio[:missing] = {input: 'missing.wav'}
      $audio[:undecodable] = {input: 'notes.txt'}
      $audio[:channels] = {input: [3, 48000, [0.0]]}
      $audio[:string_channels] = {input: ['2', 48000, [0.0]]}
      $audio[:negative_rate] = {input: [2, -48000, [0.0, 0.0]]}
      $audio[:float_rate] = {input: [2, 48000.0, [0.0, 0.0]]}
      $audio[:huge_rate] = {input: [1, 2**40, [0.0]]}
      $audio[:other_cptr] = {input: 'tone.wav', cptr: 5}
      $audio[:empty_cptr] = {input: 'tone.wav', cptr: FFI::CPtr.new}
      $audio[:frozen] = {input: 'tone.wav'}.freeze
    )RUBY");
    tick();
    EXPECT_EQ(inspect("$audio"), "{}");
    EXPECT_EQ(playing(), 0);
    // The frozen entry is valid as input, but the engine cannot write its fields into it. The
    // other entries are dropped without a log line, hence the single message.
    EXPECT_TRUE(said("FrozenError")); // the only one that raised
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(AudioSyncTest, CopiedEntryLosesItsShareOfTheSource)
{
    ruby("$audio[:a] = {input: 'tone.wav', looping: true}");
    tick();
    // dup copies the :cptr as well, so :a and :b name one source. Ruby Hashes keep insertion
    // order, so :a is walked first and keeps it, :b is removed, and :c gets a source of its own.
    ruby("$audio[:b] = $audio[:a].dup; $audio[:c] = {input: 'tone.wav', looping: true}");
    tick();
    EXPECT_EQ(inspect("$audio.keys"), "[:a, :c]");
    ASSERT_EQ(playing(), 2);
    // Kept in reverse walk order.
    mrb_value a = ruby("$audio[:a][:cptr]"), c = ruby("$audio[:c][:cptr]");
    EXPECT_EQ(audio_playlist, DATA_PTR(c));
    EXPECT_EQ(audio_playlist->next, DATA_PTR(a));
    EXPECT_EQ(audio_playlist->next->prev, audio_playlist);
}

TEST_F(AudioSyncTest, StaticSamplesPlayOnceOrLoop)
{
    // Four samples over two channels are two frames, so the length is 2 / 48000 of a second. The
    // sound is in the second channel, which swings between 0.5 and -0.5.
    ruby("$audio[:once] = {input: [2, 48000, [0.0, 0.5, 0.0, -0.5]]}");
    ruby("$audio[:loop] = {input: [2, 48000, [0.0, 0.5, 0.0, -0.5]], looping: true}");
    tick();
    EXPECT_FLOAT_EQ((float)number("$audio[:loop][:length]"), 2.0f / 48000.0f);
    ASSERT_EQ(playing(), 2);
    // The head of the playlist is :loop, the entry walked last.
    EXPECT_EQ(audio_playlist->kind, (uint32_t)AUDIO_SOURCE_STATIC_PROCEDURAL);
    EXPECT_EQ(audio_playlist->sample_count, 4u);
    EXPECT_EQ(audio_playlist->samples, nullptr); // the block was freed after the upload
    ASSERT_TRUE(wait_for([&] {
        tick();
        return !truthy("$audio.key?(:once)");
    }));
    // Counting starts once :once has gone. Six more mixed blocks must pass with :loop still
    // present, far longer than its two frames would last unlooped.
    const int seen = blocks;
    ASSERT_TRUE(wait_for([&] {
        tick();
        return blocks > seen + 5;
    }));
    EXPECT_TRUE(truthy("$audio.key?(:loop)"));
    EXPECT_GT(loud_blocks, 0);
}

TEST_F(AudioSyncTest, SamplesTheMixerCannotUseAreSilence)
{
    // The 0.5 in each group of five keeps the source audible, so the test would fail if the whole
    // source were muted because of its bad samples. 1e300 is finite as a double but beyond the
    // range of a float.
    ruby("$audio[:bad] = {input: [1, 48000, [Float::NAN, Float::INFINITY, -Float::INFINITY, 1e300, 0.5] * 2000],"
         " looping: true}");
    tick();
    ASSERT_EQ(playing(), 1);
    ASSERT_TRUE(wait_for([&] {
        tick();
        return loud_blocks > 5;
    }));
    EXPECT_EQ(nonfinite_blocks, 0);
}

TEST_F(AudioSyncTest, ACallableThatSaidStopIsNotAskedAgain)
{
    // The first two calls return 256 samples each, about 6 ms at 44100 Hz, and the third returns
    // nil. The first tick makes two calls to fill its two buffers.
    ruby("$calls = 0; $audio[:d] = {input: [1, 44100, -> { $calls += 1; $calls <= 2 ? [0.25] * 256 : nil }]}");
    tick();
    ASSERT_EQ(playing(), 1);
    // Both blocks played out before the next update: it has two buffers to refill, and the nil for
    // the first ends the asking.
    const ALuint src = audio_playlist->al_source;
    // Waits without ticking, because a tick could refill the first buffer before the second had
    // finished.
    ASSERT_TRUE(wait_for([&] {
        ALint processed = 0;
        alGetSourcei(src, AL_BUFFERS_PROCESSED, &processed);
        return processed == 2;
    }));
    tick();
    // Two calls at the start and one for the nil. A fourth would mean the second empty buffer was
    // also offered to the callable.
    EXPECT_EQ(number("$calls.to_f"), 3.0);
}

TEST_F(AudioSyncTest, CallableFeedsAStreamUntilItSaysNil)
{
    ruby("$calls = 0; $audio[:d] = {input: [1, 44100, -> { $calls += 1; $calls <= 3 ? [0.25] * 2048 : nil }]}");
    tick();
    EXPECT_EQ(number("$calls.to_f"), 2.0);
    // A stream has no known end, so its length is reported as zero.
    EXPECT_EQ(number("$audio[:d][:length]"), 0.0);
    ASSERT_EQ(playing(), 1);
    EXPECT_EQ(audio_playlist->kind, (uint32_t)AUDIO_SOURCE_DYNAMIC_PROCEDURAL);
    // The stream callback receives the address of the callable field inside the record, so a new
    // callable written there by a later sync is the one that gets called.
    EXPECT_EQ(audio_playlist->userdata, &audio_playlist->callable);
    ASSERT_TRUE(wait_for([&] {
        tick();
        return !truthy("$audio.key?(:d)");
    }));
    // Three blocks of samples and the final nil.
    EXPECT_EQ(number("$calls.to_f"), 4.0);
    EXPECT_GT(loud_blocks, 0);
    EXPECT_EQ(playing(), 0);

    // nil at once: nothing was queued, so the entry goes in the same tick.
    ruby("$audio[:none] = {input: [1, 44100, -> { nil }]}");
    tick();
    EXPECT_FALSE(truthy("$audio.key?(:none)"));
    EXPECT_EQ(playing(), 0);
}

TEST_F(AudioSyncTest, CallableIsReadEveryTickAndItsErrorsAreLogged)
{
    ruby("$first = 0; $second = 0;"
         "$audio[:d] = {input: [2, 48000, -> { $first += 1; [0.0] * 4096 }]}");
    tick();
    // Replaces the callable while the stream is running. $first must stay at the two calls made
    // when the stream started.
    ruby("$audio[:d][:input] = [2, 48000, -> { $second += 1; [0.0] * 4096 }]");
    ASSERT_TRUE(wait_for([&] {
        tick();
        return number("$second.to_f") >= 2;
    }));
    EXPECT_EQ(number("$first.to_f"), 2.0);

    // A raise ends the stream as nil does, but its message is logged as well.
    ruby("$audio[:d][:input] = [2, 48000, -> { raise 'boom from the callable' }]");
    ASSERT_TRUE(wait_for([&] {
        tick();
        return !truthy("$audio.key?(:d)");
    }));
    EXPECT_TRUE(said("boom from the callable"));
    EXPECT_EQ(playing(), 0);
}

// Printing the callable's exception cannot raise through the source's start: a voice is
// not lost per such entry, so sound still plays after more of them than there are voices.
TEST_F(AudioSyncTest, CallableWhoseExceptionCannotBeInspectedLosesNoVoice)
{
    // The exception's own inspect raises, so logging it fails a second time. A fixed text is
    // logged in its place, and the 300 entries are all gone after one tick.
    ruby("class BadInspect < StandardError; def inspect; raise 'inspect raised too'; end; end;"
         "300.times { |i| $audio[i] = {input: [1, 48000, -> { raise BadInspect, 'callable' }]} }");
    tick();
    EXPECT_EQ(playing(), 0);
    EXPECT_EQ(number("$audio.size.to_f"), 0.0);
    EXPECT_TRUE(said(RUBY_UNPRINTABLE_EXCEPTION));
    // A normal sound started after the failures shows that a voice is still to be had.
    ruby("$audio[:tone] = {input: 'tone.wav'}");
    tick();
    EXPECT_EQ(playing(), 1);
    EXPECT_TRUE(truthy("$audio[:tone][:cptr]"));
}

TEST_F(AudioSyncTest, CallableThatDropsItsOwnEntry)
{
    // The entry lives on through the step even when the game lets go of it.
    ruby("$audio[:d] = {input: [1, 48000, -> { $audio.delete(:d); GC.start; [0.0] * 512 }]}");
    tick();
    EXPECT_FALSE(truthy("$audio.key?(:d)"));
    ruby("GC.start");
    tick();
    EXPECT_EQ(playing(), 0);
}

TEST_F(AudioSyncTest, PlaytimeSeeksAndGainReachesOpenAL)
{
    ruby("$audio[:a] = {input: 'tone.wav', gain: true}; $audio[:b] = {input: 'tone.wav', gain: nil}");
    tick();
    ASSERT_EQ(playing(), 2);
    ALfloat gain_b = -1, gain_a = -1;
    // The playlist is in reverse walk order, so its head is :b and the next record is :a.
    alGetSourcef(audio_playlist->al_source, AL_GAIN, &gain_b);
    alGetSourcef(audio_playlist->next->al_source, AL_GAIN, &gain_a);
    EXPECT_EQ(gain_a, 0.0f);
    EXPECT_EQ(gain_b, 1.0f);

    // Writing a different playtime is a seek. The value read back may already have moved on from
    // 0.5, but it must stay below the file's one second.
    ruby("$audio[:a][:playtime] = 0.5");
    tick();
    const double t = number("$audio[:a][:playtime]");
    EXPECT_GE(t, 0.5);
    EXPECT_LT(t, 1.0);
    // Five seconds lies past the end of a one-second file, so the entry leaves as a finished one
    // does.
    ruby("$audio[:a][:playtime] = 5");
    tick();
    EXPECT_FALSE(truthy("$audio.key?(:a)"));
}

TEST_F(AudioSyncTest, WithoutAHashNothingChanges)
{
    ruby("$audio[:a] = {input: 'tone.wav', looping: true}");
    tick();
    ASSERT_EQ(playing(), 1);
    // An answer that is no Hash is not taken as an empty one: the running source stays as it was.
    ruby("$audio_answer = 5");
    tick();
    EXPECT_EQ(playing(), 1);
    ruby("$audio_answer = nil; $broken = true");
    tick();
    EXPECT_TRUE(said("audio is broken"));
    EXPECT_EQ(playing(), 1);
    // A real but empty Hash does stop everything, unlike the two failed answers above.
    ruby("$broken = false; $audio.clear");
    tick();
    EXPECT_EQ(playing(), 0);
}

} // namespace
