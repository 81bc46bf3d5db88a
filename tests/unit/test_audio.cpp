// Sound files decoded against sox's own decode, and sources on a real OpenAL
// Soft loopback device pulled by SDL's dummy audio thread.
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

#include "audio/audio.h"
#include "audio/audio_decode.h"
#include "audio/audio_internal.h"
#include "support/allocations.h"
#include "support/mixer.h"
#include "support/ogg.h"

namespace {

// Set once per suite by SetUpTestSuite. It is also mounted as the PhysFS root, so the audio code
// is given bare names such as "tone.ogg" while sox and stdio need the full path from at().
std::string fixture_dir;

int run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

std::string at(const char *name) { return fixture_dir + "/" + name; }

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> read_bytes(const std::string &path)
{
    std::vector<unsigned char> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// sox's decode of a file, as interleaved float32 at the file's own rate.
std::vector<float> sox_reference(const char *name)
{
    // The raw copy lies beside the sound and goes away with the directory. When sox fails the
    // result is empty, which the callers' size checks then catch.
    std::string raw = at(name) + ".ref.f32";
    if (run("sox '" + at(name) + "' -t f32 '" + raw + "'") != 0) return {};
    std::vector<unsigned char> b = read_bytes(raw);
    std::vector<float> f(b.size() / 4);
    memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

// Brings each sample format to sox's float scale of -1 to 1. Unsigned 8-bit is centred on 128, so
// 0 gives -1.0, 128 gives 0.0 and 255 gives about 0.992; 16-bit divides by 32768; anything else is
// copied as float32.
std::vector<float> as_floats(const AudioDecoded &d)
{
    std::vector<float> f;
    const unsigned char *p = (const unsigned char *)d.pcm;
    if (d.bits == 8) {
        for (uint32_t i = 0; i < d.size; i++)
            f.push_back(((int)p[i] - 128) / 128.0f);
    } else if (d.bits == 16) {
        for (uint32_t i = 0; i < d.size / 2; i++) {
            int16_t s;
            memcpy(&s, p + i * 2, 2);
            f.push_back(s / 32768.0f);
        }
    } else {
        f.resize(d.size / 4);
        memcpy(f.data(), p, f.size() * 4);
    }
    return f;
}

// Compares n values of a from its start with n values of b from b_offset. Nothing is
// bounds-checked: the caller keeps n within a, and b_offset + n within b.
float max_diff(const std::vector<float> &a, const std::vector<float> &b, size_t b_offset, size_t n)
{
    float worst = 0.0f;
    for (size_t i = 0; i < n; i++)
        worst = fmaxf(worst, fabsf(a[i] - b[i + b_offset]));
    return worst;
}

// MPEG-1 Layer III frames in a file without tags: 1152 frames of sound each.
size_t mpeg_frames(const std::vector<unsigned char> &b)
{
    static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int rates[4] = {44100, 48000, 32000, 0};
    size_t pos = 0, frames = 0;
    while (pos + 4 <= b.size()) {
        // The mask ignores the lowest header bit, which tells whether a checksum follows, so both
        // 0xFA and 0xFB pass. The first bytes that are no such header end the count.
        if (b[pos] != 0xFF || (b[pos + 1] & 0xFE) != 0xFA) break;
        const int br = kbps[b[pos + 2] >> 4], rate = rates[(b[pos + 2] >> 2) & 3], pad = (b[pos + 2] >> 1) & 1;
        if (!br || !rate) break;
        // Steps over a whole frame, header included. At 128 kbps and 44100 Hz, 144 * 128 * 1000 /
        // 44100 is 417 after integer division, or 418 with the padding byte.
        pos += (size_t)(144 * br * 1000 / rate + pad);
        frames++;
    }
    return frames;
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
}

// Where the comment header's count of comments sits: after "\x03vorbis" and
// the vendor string.
size_t vorbis_comment_count_at(const std::vector<unsigned char> &b)
{
    static const unsigned char tag[] = {3, 'v', 'o', 'r', 'b', 'i', 's'};
    for (size_t i = 0; i + sizeof(tag) + 4 <= b.size(); i++) {
        if (memcmp(&b[i], tag, sizeof(tag)) != 0) continue;
        const size_t vendor = b[i + 7] | b[i + 8] << 8 | b[i + 9] << 16 | (size_t)b[i + 10] << 24;
        return i + 11 + vendor;
    }
    return 0;
}

class AudioDecodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/brambleoak-audio-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fixture_dir = tmpl;
        const std::string d = fixture_dir + "/";
        // Every sound is a sine, so a misplaced or misread sample shows.
        const char *cmds[] = {
            "sox -n -r 22050 -c 1 -b 8 -e unsigned '%smono_u8.wav' synth 0.5 sine 440",
            "sox -n -r 44100 -c 2 -b 16 '%sstereo_s16.wav' synth 1.0 sine 440 vol 0.5",
            "sox -n -r 48000 -c 1 -b 32 -e floating-point '%sfloat.wav' synth 0.25 sine 1000 vol 0.5",
            "sox -n -r 44100 -c 1 -b 24 '%ss24.wav' synth 0.2 sine 440",
            "sox -n -r 44100 -c 3 -b 16 '%sthree.wav' synth 0.2 sine 440",
            "sox -n -r 44100 -c 2 '%stone.ogg' synth 1.0 sine 440 vol 0.5",
            "sox -n -r 44100 -c 3 '%sthree.ogg' synth 0.5 sine 440",
            "sox -n -r 22050 -c 1 '%shalf.ogg' synth 0.5 sine 440",
            "sox -n -r 22050 -c 1 '%sother_half.ogg' synth 0.25 sine 880",
            "sox -n -r 44100 -c 2 '%ssox.mp3' synth 1.0 sine 440 vol 0.5",
            "lame --quiet -b 192 '%sstereo_s16.wav' '%slame.mp3'",
            "sox -n -r 44100 -c 1 -b 16 '%sshort.wav' synth 0.1 sine 440",
            "head -c 20000 /dev/urandom > '%sjunk.bin'",
            ": > '%sempty.wav'",
        };
        for (const char *c : cmds) {
            char cmd[1024];
            snprintf(cmd, sizeof(cmd), c, d.c_str(), d.c_str());
            ASSERT_EQ(system(cmd), 0) << cmd << " (are sox and lame installed? tools/setup-debian.sh)";
        }
        // Chained streams: one after the other in one file.
        for (auto [name, second] :
             {std::pair<const char *, const char *>{"chain.ogg", "other_half.ogg"}, {"chain_mixed.ogg", "tone.ogg"}}) {
            std::vector<unsigned char> b = read_bytes(at("half.ogg")), tail = read_bytes(at(second));
            b.insert(b.end(), tail.begin(), tail.end());
            write_bytes(at(name), b);
        }
        write_damaged_oggs();
        ASSERT_NE(PHYSFS_init(NULL), 0);
        ASSERT_NE(PHYSFS_mount(fixture_dir.c_str(), NULL, 0), 0);
    }

    // One byte of a good file changed: the comment count (which crashed the
    // decoder once), as it stands and with the page checksums made right
    // again; and the identification header's channels and rate.
    static void write_damaged_oggs()
    {
        const std::vector<unsigned char> good = read_bytes(at("half.ogg"));
        const size_t count = vorbis_comment_count_at(good);
        ASSERT_GT(count, 0u);
        ASSERT_EQ(good[count], 1); // sox writes one comment
        for (unsigned char n : {3, 149}) {
            std::vector<unsigned char> b = good;
            b[count] = n;
            write_bytes(at(("comments_" + std::to_string(n) + ".ogg").c_str()), b);
            ogg_fix_checksums(b);
            write_bytes(at(("comments_" + std::to_string(n) + "_checked.ogg").c_str()), b);
        }
        // The identification header: "\x01vorbis", version, channels, rate.
        ASSERT_EQ(memcmp(&good[28], "\x01vorbis", 7), 0);
        struct Patch {
            const char *name;
            size_t at;
            std::vector<unsigned char> bytes;
        } patches[] = {
            {"channels_255.ogg", 39, {255}},
            {"channels_0.ogg", 39, {0}},
            {"rate_max.ogg", 40, {0xFF, 0xFF, 0xFF, 0xFF}},
            {"rate_0.ogg", 40, {0, 0, 0, 0}},
        };
        for (const Patch &p : patches) {
            std::vector<unsigned char> b = good;
            memcpy(&b[p.at], p.bytes.data(), p.bytes.size());
            ogg_fix_checksums(b);
            write_bytes(at(p.name), b);
        }
        // WAV chunks that claim far more bytes than the file holds.
        const std::vector<unsigned char> wav = read_bytes(at("short.wav"));
        ASSERT_EQ(memcmp(&wav[12], "fmt ", 4), 0);
        ASSERT_EQ(memcmp(&wav[36], "data", 4), 0);
        for (auto [name, chunk] : {std::pair<const char *, size_t>{"data_claim.wav", 36}, {"fmt_claim.wav", 12}}) {
            std::vector<unsigned char> b = wav;
            memset(&b[chunk + 4], 0xFF, 4);
            b[chunk + 4] = 0xF0;
            write_bytes(at(name), b);
        }
        // SDL also reads a file that starts at "WAVE", without the RIFF header.
        std::vector<unsigned char> bare(wav.begin() + 8, wav.end());
        memset(&bare[28 + 4], 0xFF, 4);
        write_bytes(at("bare_data_claim.wav"), bare);
        // The last page claims 2^40 frames of sound.
        std::vector<unsigned char> b = good;
        const auto pages = ogg_pages(b);
        ASSERT_GT(pages.size(), 2u);
        const uint64_t claimed = 1ull << 40;
        for (int k = 0; k < 8; k++)
            b[pages.back().first + 6 + k] = (unsigned char)(claimed >> (8 * k));
        ogg_fix_checksums(b);
        write_bytes(at("long_claim.ogg"), b);
    }

    static void TearDownTestSuite()
    {
        PHYSFS_deinit();
        run("rm -rf '" + fixture_dir + "'");
    }
};

TEST_F(AudioDecodeTest, FilesDecodeToSoxsSamples)
{
    struct Case {
        const char *file;
        uint32_t decoder, bits, channels, rate, frames;
        float tolerance;
    } cases[] = {
        {"mono_u8.wav", AUDIO_DECODED_WAV, 8, 1, 22050, 11025, 1.0f / 256},
        {"stereo_s16.wav", AUDIO_DECODED_WAV, 16, 2, 44100, 44100, 1.0f / 32768},
        {"float.wav", AUDIO_DECODED_WAV, 32, 1, 48000, 12000, 1e-7f},
        // sox decodes Vorbis with the same library, to the same 16-bit samples.
        {"tone.ogg", AUDIO_DECODED_OGG, 16, 2, 44100, 44100, 0.0f},
        {"half.ogg", AUDIO_DECODED_OGG, 16, 1, 22050, 11025, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        AudioDecoded d;
        ASSERT_EQ(audio_decode_file(c.file, 1, &d), 1);
        EXPECT_EQ(d.decoder, c.decoder);
        EXPECT_EQ(d.bits, c.bits);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.sample_rate, c.rate);
        EXPECT_EQ(d.size / (d.bits / 8 * d.channels), c.frames);
        std::vector<float> ours = as_floats(d), ref = sox_reference(c.file);
        ASSERT_EQ(ours.size(), ref.size());
        EXPECT_LE(max_diff(ours, ref, 0, ours.size()), c.tolerance);
        audio_free_decoded(&d);
    }
}

// lame records its encoder delay and padding; with gapless decoding the sound
// comes back exactly as long as it went in, sample-aligned with the source.
TEST_F(AudioDecodeTest, Mp3IsGaplessWhenTheFileSaysHow)
{
    AudioDecoded d;
    ASSERT_EQ(audio_decode_file("lame.mp3", 1, &d), 1);
    EXPECT_EQ(d.decoder, (uint32_t)AUDIO_DECODED_MP3);
    EXPECT_EQ(d.bits, 32u);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.sample_rate, 44100u);
    // A frame is two float32 values, 8 bytes, so the one-second source must give exactly 44100
    // frames with no delay or padding left in.
    EXPECT_EQ(d.size / 8, 44100u);
    std::vector<float> ours = as_floats(d), source = sox_reference("stereo_s16.wav");
    ASSERT_EQ(ours.size(), source.size());
    // Tight enough to catch misalignment: a 440 Hz sine of amplitude 0.5 changes by up to about
    // 0.031 from one frame to the next, so a shift of a single frame would exceed 0.02.
    EXPECT_LE(max_diff(ours, source, 0, ours.size()), 0.02f);

    // sox's decoder keeps the delay: the same sound sits further in.
    std::vector<float> sox = sox_reference("lame.mp3");
    ASSERT_GT(sox.size(), ours.size());
    float best = 1e9f;
    // Slides our first 4096 values (2048 stereo frames) along sox's output and keeps the closest
    // match. The step of 2 keeps left compared with left. Offsets stay below 16384 values, or 8192
    // frames.
    for (size_t off = 0; off + 4096 <= sox.size() && off < 16384; off += 2)
        best = fminf(best, max_diff(ours, sox, off, 4096));
    EXPECT_LE(best, 0.002f);
    audio_free_decoded(&d);
}

TEST_F(AudioDecodeTest, Mp3WithoutGaplessInfoKeepsEveryFrame)
{
    AudioDecoded d;
    ASSERT_EQ(audio_decode_file("sox.mp3", 1, &d), 1);
    // Counted from the frame headers in the file itself, so the expected length does not depend on
    // either decoder.
    const size_t frames = mpeg_frames(read_bytes(at("sox.mp3")));
    // One second holds 44100 / 1152, or about 38.3 frames. A much lower count would mean that the
    // header walk stopped early and the next check proved little.
    ASSERT_GT(frames, 30u);
    EXPECT_EQ(d.size / 8, frames * 1152);
    std::vector<float> ours = as_floats(d), sox = sox_reference("sox.mp3");
    float best = 1e9f;
    // The reverse of the search in the test above: sox's first 4096 values are looked for at
    // increasing offsets in our output.
    for (size_t off = 0; off + 4096 <= ours.size() && off < 8192; off += 2)
        best = fminf(best, max_diff(sox, ours, off, 4096));
    EXPECT_LE(best, 0.002f);
    audio_free_decoded(&d);
}

TEST_F(AudioDecodeTest, RefusedFiles)
{
    const char *refused[] = {"s24.wav",
                             "three.wav",
                             "three.ogg",
                             "junk.bin",
                             "empty.wav",
                             "missing.wav",
                             "comments_3.ogg",
                             "comments_149.ogg",
                             "comments_3_checked.ogg",
                             "comments_149_checked.ogg",
                             "channels_255.ogg",
                             "channels_0.ogg",
                             "rate_max.ogg",
                             "rate_0.ogg",
                             "chain_mixed.ogg"};
    for (const char *f : refused) {
        AudioDecoded d;
        EXPECT_EQ(audio_decode_file(f, 1, &d), 0) << f;
        EXPECT_EQ(d.pcm, nullptr) << f;
    }
    // Without float32, float WAV and MP3 have no format to go to.
    AudioDecoded d;
    EXPECT_EQ(audio_decode_file("float.wav", 0, &d), 0);
    EXPECT_EQ(audio_decode_file("lame.mp3", 0, &d), 0);
    EXPECT_EQ(audio_decode_file("stereo_s16.wav", 0, &d), 1);
    audio_free_decoded(&d);
}

// Chained streams of one format play one after the other; one buffer holds
// one format, so a chain that changes it is refused (above).
TEST_F(AudioDecodeTest, ChainedOggStreamsPlayInTurn)
{
    AudioDecoded d;
    ASSERT_EQ(audio_decode_file("chain.ogg", 1, &d), 1);
    std::vector<float> ours = as_floats(d), first = sox_reference("half.ogg"), second = sox_reference("other_half.ogg");
    ASSERT_EQ(ours.size(), first.size() + second.size());
    EXPECT_EQ(max_diff(ours, first, 0, first.size()), 0.0f);
    std::vector<float> tail(ours.begin() + (long)first.size(), ours.end());
    EXPECT_EQ(max_diff(tail, second, 0, second.size()), 0.0f);
    audio_free_decoded(&d);
}

// What the last page says about the length is not believed: the sound is
// what decodes, as sox decodes it, not 2^40 frames.
TEST_F(AudioDecodeTest, AnOggLengthClaimIsNotBelieved)
{
    AudioDecoded d;
    ASSERT_EQ(audio_decode_file("long_claim.ogg", 1, &d), 1);
    std::vector<float> ours = as_floats(d), ref = sox_reference("long_claim.ogg");
    ASSERT_GT(ref.size(), 11025u);
    ASSERT_LT(ref.size(), 22050u);
    ASSERT_EQ(ours.size(), ref.size());
    EXPECT_EQ(max_diff(ours, ref, 0, ours.size()), 0.0f);
    audio_free_decoded(&d);
}

// Sizes a crafted file declares are checked against what it holds before
// anything is allocated for them; a WAV whose data chunk claims 4 GB plays
// the samples it has.
TEST_F(AudioDecodeTest, DeclaredSizesAllocateNoMoreThanTheFileHolds)
{
    struct Case {
        const char *file;
        int decodes;
        uint32_t size;
    } cases[] = {
        {"data_claim.wav", 1, 8820}, {"fmt_claim.wav", 0, 0}, {"long_claim.ogg", 1, 0},
        {"channels_255.ogg", 0, 0},  {"rate_max.ogg", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        AudioDecoded d;
        int got = -1;
        const size_t largest = support::largest_sdl_allocation([&] { got = audio_decode_file(c.file, 1, &d); });
        EXPECT_EQ(got, c.decodes);
        EXPECT_LE(largest, 4u << 20);
        if (got) {
            if (c.size) {
                EXPECT_EQ(d.size, c.size);
            }
            audio_free_decoded(&d);
        }
    }
    // What was cut to the file is the file's own sound.
    AudioDecoded d;
    ASSERT_EQ(audio_decode_file("data_claim.wav", 1, &d), 1);
    std::vector<float> ours = as_floats(d), ref = sox_reference("short.wav");
    ASSERT_EQ(ours.size(), ref.size());
    EXPECT_EQ(max_diff(ours, ref, 0, ours.size()), 0.0f);
    audio_free_decoded(&d);
}

// ---- Sources on a running device.

std::vector<std::string> messages;
// Installed as audio_trace_message by SetUp. It stores a copy of the text, so said() does not rely
// on the sender's string staying alive.
void keep_message(const char *m) { messages.push_back(m); }

// Matches a whole message, not a part of one, and looks at everything kept since the last
// messages.clear().
bool said(const char *m)
{
    for (const std::string &s : messages)
        if (s == m) return true;
    return false;
}

std::atomic<int> &mixed_blocks = support::mix_counts.blocks;
std::atomic<int> &odd_blocks = support::mix_counts.odd;
std::atomic<int> &nonfinite_blocks = support::mix_counts.nonfinite;
std::atomic<int> &loud_blocks = support::mix_counts.loud;
std::atomic<bool> &lockstep = support::mix_lockstep;
std::atomic<int> &looked_at = support::mix_looked_at;

// Polls for at least 10 seconds (2000 waits of 5 ms) and looks once more after the last wait. The
// condition may be called many times, and several tests use it to update a source on each poll. It
// only reports the outcome; the caller has to assert on it.
bool wait_for(const std::function<bool()> &done)
{
    for (int i = 0; i < 2000; i++) {
        if (done()) return true;
        SDL_Delay(5);
    }
    return done();
}

void start_lockstep()
{
    // Blocks mixed so far count as looked at, so the first one the mixer holds for the test is a
    // new one.
    looked_at = mixed_blocks.load();
    lockstep = true;
}

// Updates the source once the mixer has mixed one more block, before it mixes the next.
void update_after_next_block(AudioSource *s)
{
    EXPECT_TRUE(wait_for([] { return mixed_blocks > looked_at; }));
    // The mixer is still held inside counting_sink here, so no further block can be mixed during
    // the update.
    audio_update_source(s);
    // This lets the mixer go, so it has to come after the update.
    looked_at = mixed_blocks.load();
}

// Everything not set here is zero: not looping, not paused, at the origin and at playtime 0. Gain
// and pitch cannot stay zero, as either would make the source silent.
AudioSource request(uint32_t kind)
{
    AudioSource r;
    memset(&r, 0, sizeof(r));
    r.kind = kind;
    r.gain = 1.0f;
    r.pitch = 1.0f;
    return r;
}

// count is the number of values over all channels, not of frames: 44100 values in 2 channels at
// 22050 Hz last one second.
AudioSource static_request(const float *samples, uint32_t count, uint32_t channels, uint32_t rate)
{
    AudioSource r = request(AUDIO_SOURCE_STATIC_PROCEDURAL);
    r.samples = samples;
    r.sample_count = count;
    r.channels = channels;
    r.sample_rate = rate;
    return r;
}

ALint al_state(const AudioSource *s)
{
    // 0 is none of OpenAL's source states, so a failed query cannot pass for one the test expects.
    ALint st = 0;
    alGetSourcei(s->al_source, AL_SOURCE_STATE, &st);
    return st;
}

class AudioSourceTest : public AudioDecodeTest {
protected:
    void SetUp() override
    {
        messages.clear();
        audio_trace_message = keep_message;
        audio_mix_sink = support::counting_mix_sink;
        support::reset_mix_counts();
        ASSERT_EQ(audio_init(), 1);
        ASSERT_EQ(audio_float32_supported, 1u);
    }
    void TearDown() override
    {
        // Closing the device waits for the mixer, which must not be waiting on the test.
        lockstep = false;
        audio_quit();
        EXPECT_EQ(audio_playlist, nullptr);
        EXPECT_EQ(audio_buffer_cache, nullptr);
    }
};

TEST_F(AudioSourceTest, EveryMixedBlockReachesTheRecorder)
{
    // Silent blocks come first, so the loud ones counted later can only come from the source
    // started below.
    ASSERT_TRUE(wait_for([] { return mixed_blocks >= 5; }));
    EXPECT_EQ(odd_blocks, 0);
    EXPECT_EQ(loud_blocks, 0); // nothing plays yet
    AudioSource r = request(AUDIO_SOURCE_FILE);
    r.path = "stereo_s16.wav";
    r.looping = 1;
    ASSERT_NE(audio_play_source(&r), nullptr);
    ASSERT_TRUE(wait_for([] { return loud_blocks >= 3; }));
    EXPECT_EQ(odd_blocks, 0);
}

// Follows one file through the buffer cache: the first source loads it, the second shares the
// entry, and stopping both leaves the entry in place with no users.
TEST_F(AudioSourceTest, OnePathOneCacheEntry)
{
    AudioSource r = request(AUDIO_SOURCE_FILE);
    char path[] = "stereo_s16.wav";
    r.path = path;
    AudioSource *a = audio_play_source(&r);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(said("Loaded a .wav file"));
    EXPECT_NE(a->path, path); // the cache's own copy
    EXPECT_STREQ(a->path, path);
    EXPECT_EQ(a->channels, 2u);
    EXPECT_EQ(a->sample_rate, 44100u);
    EXPECT_FLOAT_EQ(a->duration, 1.0f);
    EXPECT_EQ(audio_playlist, a);

    // The second source attaches the same buffer without reading the file.
    ASSERT_EQ(rename(at("stereo_s16.wav").c_str(), at("moved.wav").c_str()), 0);
    messages.clear();
    AudioSource *b = audio_play_source(&r);
    // Moved back before anything is asserted, since later tests in the suite need the file under
    // its own name.
    rename(at("moved.wav").c_str(), at("stereo_s16.wav").c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(said("Load new audio file:"));
    EXPECT_EQ(a->cache_entry, b->cache_entry);
    AudioBufferCacheEntry *e = a->cache_entry;
    EXPECT_EQ(e->refcount, 2u);
    EXPECT_EQ(e->bits, 16u);
    // 44100 frames of 2 channels at 2 bytes each.
    EXPECT_EQ(e->size, 176400u);
    // New sources go in at the head, so the list now reads b, a.
    EXPECT_EQ(audio_playlist, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->prev, b);

    audio_stop_source(a);
    audio_stop_source(b);
    EXPECT_EQ(audio_playlist, nullptr);
    EXPECT_EQ(audio_buffer_cache, e);
    // An entry nobody uses keeps its OpenAL buffer, ready for the next request with this path.
    EXPECT_EQ(e->refcount, 0u);
    EXPECT_NE(e->buffer, 0u);
}

TEST_F(AudioSourceTest, UndecodableFilesAreTriedAgainEveryTime)
{
    const char *bad[] = {"junk.bin", "three.ogg", "missing.ogg", "comments_3.ogg", "comments_149_checked.ogg"};
    for (const char *f : bad) {
        for (int attempt = 0; attempt < 2; attempt++) {
            messages.clear();
            AudioSource r = request(AUDIO_SOURCE_FILE);
            r.path = f;
            EXPECT_EQ(audio_play_source(&r), nullptr) << f;
            EXPECT_TRUE(said("Load new audio file:")) << f;
            EXPECT_TRUE(said("Unsupported or corrupted audio file.")) << f;
            EXPECT_TRUE(said("get_buffer failed!")) << f;
            EXPECT_EQ(audio_buffer_cache, nullptr);
        }
    }
    AudioSource r = request(AUDIO_SOURCE_FILE);
    r.path = NULL;
    EXPECT_EQ(audio_play_source(&r), nullptr);
}

TEST_F(AudioSourceTest, RefusedRequests)
{
    static const float samples[4] = {0, 0, 0, 0};
    // Each case after the first breaks one rule of a procedural request: samples must be given,
    // channels must be 1 or 2, and the rate must not be 0. The first has a kind that does not
    // exist.
    struct Case {
        uint32_t kind, channels, rate;
        bool with_samples;
        const char *message;
    } cases[] = {
        {3, 1, 48000, true, "unkown audio source input type?!"},
        {AUDIO_SOURCE_STATIC_PROCEDURAL, 1, 48000, false, "bogus params supplied"},
        {AUDIO_SOURCE_STATIC_PROCEDURAL, 3, 48000, true, "bogus params supplied"},
        {AUDIO_SOURCE_STATIC_PROCEDURAL, 0, 48000, true, "bogus params supplied"},
        {AUDIO_SOURCE_STATIC_PROCEDURAL, 2, 0, true, "bogus params supplied"},
        {AUDIO_SOURCE_DYNAMIC_PROCEDURAL, 2, 0, true, "bogus params supplied"},
    };
    for (const Case &c : cases) {
        messages.clear();
        AudioSource r = request(c.kind);
        r.channels = c.channels;
        r.sample_rate = c.rate;
        r.samples = c.with_samples ? samples : NULL;
        r.sample_count = 4;
        EXPECT_EQ(audio_play_source(&r), nullptr) << c.message;
        EXPECT_TRUE(said(c.message)) << c.message;
    }
    EXPECT_EQ(audio_playlist, nullptr);

    // Without float32 support: float files, MP3 and both procedural kinds.
    audio_float32_supported = 0;
    AudioSource s = static_request(samples, 4, 1, 48000);
    EXPECT_EQ(audio_play_source(&s), nullptr);
    for (const char *f : {"float.wav", "lame.mp3"}) {
        AudioSource r = request(AUDIO_SOURCE_FILE);
        r.path = f;
        EXPECT_EQ(audio_play_source(&r), nullptr) << f;
    }
    audio_float32_supported = 1;
    EXPECT_EQ(audio_buffer_cache, nullptr);
}

TEST_F(AudioSourceTest, StaticBlockLengthAndSeekRule)
{
    std::vector<float> block(44100, 0.25f);
    AudioSource r = static_request(block.data(), (uint32_t)block.size(), 2, 22050);
    r.paused = 1;
    AudioSource *s = audio_play_source(&r);
    ASSERT_NE(s, nullptr);
    EXPECT_FLOAT_EQ(s->duration, 1.0f);
    ALint size = 0;
    // Read back from OpenAL to show that all 44100 values arrived as 4-byte floats.
    alGetBufferi(s->buffer, AL_SIZE, &size);
    EXPECT_EQ(size, 44100 * 4);
    audio_stop_source(s);

    // 2.0 seconds of mono at 1 kHz.
    block.assign(2000, 0.25f);
    // r.samples still points at the data: 2000 values fit in the storage that held 44100, so the
    // vector does not move.
    r.channels = 1;
    r.sample_rate = 1000;
    r.sample_count = 2000;
    r.paused = 0;
    // How a starting position is brought into a 2-second sound: below 0 becomes 0, past the end
    // becomes the end (99 gives 2.0), but a looping sound starts over at 0 instead.
    struct Case {
        float playtime;
        uint32_t looping;
        float expected;
    } cases[] = {{-2.0f, 0, 0.0f}, {99.0f, 0, 2.0f}, {99.0f, 1, 0.0f}, {2.0f, 0, 2.0f}, {1.25f, 0, 1.25f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.playtime);
        r.playtime = c.playtime;
        r.looping = c.looping;
        s = audio_play_source(&r);
        ASSERT_NE(s, nullptr);
        EXPECT_FLOAT_EQ(s->playtime, c.expected);
        EXPECT_FLOAT_EQ(s->applied_playtime, c.expected);
        audio_update_source(s);
        // Seeking a sound that does not loop to its end ends it.
        EXPECT_EQ(s->finished, c.expected == 2.0f ? 1u : 0u);
        // The source is already playing, so the mixer may have moved it on from 1.25 by the time
        // the update reads it.
        if (c.expected == 1.25f) {
            EXPECT_GE(s->applied_playtime, 1.25f);
        }
        audio_stop_source(s);
    }

    // A started source is seeked by an update, and reads OpenAL's position back.
    r.playtime = 0.0f;
    r.looping = 0;
    s = audio_play_source(&r);
    s->playtime = 1.5f;
    audio_update_source(s);
    EXPECT_GE(s->applied_playtime, 1.5f);
    EXPECT_LT(s->applied_playtime, 2.0f);
    EXPECT_EQ(s->playtime, s->applied_playtime);
    // Past the end of a sound that does not loop, so this acts as a seek to 2.0 and finishes the
    // source.
    s->playtime = 50.0f;
    audio_update_source(s);
    EXPECT_EQ(s->finished, 1u);
    audio_stop_source(s);
}

TEST_F(AudioSourceTest, PausedSourceResumesWhereItWas)
{
    AudioSource r = request(AUDIO_SOURCE_FILE);
    r.path = "stereo_s16.wav";
    r.paused = 1;
    AudioSource *s = audio_play_source(&r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(al_state(s), AL_INITIAL);
    audio_update_source(s);
    // A source that has not started must not be mistaken for one that has played out.
    EXPECT_EQ(s->finished, 0u);

    // In lockstep, so that it is paused a block after 0.1 seconds however late this thread runs.
    start_lockstep();
    s->paused = 0;
    audio_update_source(s);
    EXPECT_EQ(al_state(s), AL_PLAYING);
    ASSERT_TRUE(wait_for([&] {
        update_after_next_block(s);
        return s->applied_playtime > 0.1f;
    }));
    s->paused = 1;
    audio_update_source(s);
    EXPECT_EQ(al_state(s), AL_PAUSED);
    lockstep = false;
    audio_update_source(s);
    // Read after the mixer is free again and one more update has run, as the position the pause
    // has to keep.
    const float held = s->applied_playtime;
    const int blocks = mixed_blocks;
    // Three more blocks would have moved the position if the source were still playing.
    ASSERT_TRUE(wait_for([&] { return mixed_blocks >= blocks + 3; }));
    audio_update_source(s);
    EXPECT_EQ(s->applied_playtime, held);

    s->paused = 0;
    audio_update_source(s);
    EXPECT_EQ(al_state(s), AL_PLAYING);
    EXPECT_GE(s->applied_playtime, held);
    // The sound lasts 1 second and was paused soon after 0.1, so a position near the end would
    // mean it did not resume where it was.
    EXPECT_LT(s->applied_playtime, 0.9f);
    audio_stop_source(s);
}

TEST_F(AudioSourceTest, GainAndPositionReachOpenAL)
{
    static const float samples[2] = {0, 0};
    AudioSource r = static_request(samples, 2, 1, 100);
    r.looping = 1;
    r.x = 3.0f;
    r.y = 4.0f;
    r.z = 5.0f;
    r.gain = 0.5f;
    r.pitch = 2.0f;
    AudioSource *s = audio_play_source(&r);
    ASSERT_NE(s, nullptr);
    ALfloat p[3], g = 0, pitch = 0;
    alGetSource3f(s->al_source, AL_POSITION, &p[0], &p[1], &p[2]);
    alGetSourcef(s->al_source, AL_GAIN, &g);
    alGetSourcef(s->al_source, AL_PITCH, &pitch);
    // The source's x and y land on OpenAL's x and z axes: (3, 4) arrives as (3, 0, 4), and the z
    // of 5 has no part in the position.
    EXPECT_EQ(p[0], 3.0f);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_EQ(p[2], 4.0f);
    EXPECT_EQ(g, 0.5f);
    EXPECT_EQ(pitch, 2.0f);
    // OpenAL would ignore these and keep the last gain; they mean silence.
    for (float bad : {-1.0f, NAN, INFINITY}) {
        // Back to a good gain before each bad one; otherwise the 0 left by the previous value
        // would pass the check by itself.
        s->gain = 1.0f;
        audio_update_source(s);
        s->gain = bad;
        audio_update_source(s);
        alGetSourcef(s->al_source, AL_GAIN, &g);
        EXPECT_EQ(g, 0.0f) << bad;
    }
    audio_stop_source(s);
}

TEST_F(AudioSourceTest, PitchesOpenALCannotPlayHoldTheSoundSilent)
{
    // A constant level: held at pitch 0, OpenAL would go on mixing it.
    float level[64];
    for (float &v : level)
        v = 0.5f;
    AudioSource r = static_request(level, 64, 1, 48000);
    r.looping = 1;
    AudioSource *s = audio_play_source(&r);
    ASSERT_NE(s, nullptr);
    // Loud blocks counted over a few blocks mixed after the change has settled.
    auto loud_after_settling = [&] {
        audio_update_source(s);
        // The first three blocks may still hold sound mixed before the change, so they are let
        // through uncounted. Only loud blocks from then on, over at least four more, are returned.
        int blocks = mixed_blocks;
        EXPECT_TRUE(wait_for([&] { return mixed_blocks >= blocks + 3; }));
        const int loud = loud_blocks;
        blocks = mixed_blocks;
        EXPECT_TRUE(wait_for([&] { return mixed_blocks >= blocks + 4; }));
        return loud_blocks - loud;
    };
    EXPECT_GT(loud_after_settling(), 0);
    for (float bad : {0.0f, -1.0f, NAN, INFINITY}) {
        // A good pitch in between makes each bad value a real change from a playing sound.
        s->pitch = 1.0f;
        audio_update_source(s);
        s->pitch = bad;
        EXPECT_EQ(loud_after_settling(), 0) << bad;
        ALfloat pitch = -1, gain = -1;
        alGetSourcef(s->al_source, AL_PITCH, &pitch);
        alGetSourcef(s->al_source, AL_GAIN, &gain);
        EXPECT_EQ(pitch, 0.0f) << bad;
        EXPECT_EQ(gain, 0.0f) << bad;
        // The source stays in the playing state, neither paused nor finished, so a good pitch
        // alone brings the sound back.
        EXPECT_EQ(al_state(s), AL_PLAYING) << bad;
    }
    // A good pitch plays again, at the source's own gain.
    s->pitch = 1.5f;
    EXPECT_GT(loud_after_settling(), 0);
    ALfloat gain = -1;
    alGetSourcef(s->al_source, AL_GAIN, &gain);
    // The muting was applied to OpenAL only; the source's own gain of 1 returns with the pitch.
    EXPECT_EQ(gain, 1.0f);
    EXPECT_EQ(nonfinite_blocks, 0);
    audio_stop_source(s);
}

// ---- Dynamic sources.

struct Stream {
    int calls = 0;
    int blocks = 1000000; // blocks before the end
    int fail_on = -1;     // the call that returns NULL
    // Floats per block over all channels: 2048 is 1024 stereo frames.
    uint32_t values = 2048;
    float value = 0.5f;
};

float *stream_callback(void *userdata, uint32_t *count)
{
    Stream *st = (Stream *)userdata;
    // Calls are numbered from 0, and the ones that return NULL are counted too.
    const int call = st->calls++;
    if (call == st->fail_on || call >= st->blocks) return NULL;
    // The block is handed over to the audio code, which has to release it with SDL_free. An empty
    // block still allocates a byte, so its pointer is not NULL and cannot be read as the end of
    // the stream.
    float *f = (float *)SDL_malloc(st->values ? st->values * 4 : 1);
    for (uint32_t i = 0; i < st->values; i++)
        f[i] = st->value;
    *count = st->values;
    return f;
}

// The request carries a pointer to st, so st has to outlive the source.
AudioSource stream_request(Stream *st, uint32_t channels)
{
    AudioSource r = request(AUDIO_SOURCE_DYNAMIC_PROCEDURAL);
    r.channels = channels;
    r.sample_rate = 48000;
    r.callback = stream_callback;
    r.userdata = st;
    return r;
}

TEST_F(AudioSourceTest, StreamRefillsAsBuffersPlayThenDrains)
{
    Stream st;
    st.blocks = 6;
    AudioSource r = stream_request(&st, 2);
    AudioSource *s = audio_play_source(&r);
    ASSERT_NE(s, nullptr);
    // Starting a stream fills two buffers at once, before the first update.
    EXPECT_EQ(st.calls, 2);
    EXPECT_EQ(s->duration, 0.0f);
    EXPECT_EQ(s->draining, 0u);
    EXPECT_EQ(al_state(s), AL_PLAYING);
    ASSERT_TRUE(wait_for([&] {
        audio_update_source(s);
        return s->draining == 1;
    }));
    // Six calls gave blocks and the seventh returned NULL, which set the draining flag.
    EXPECT_EQ(st.calls, 7);
    EXPECT_TRUE(said("Procedural buffer says stop. Marking source as draining so we don't queue more."));
    EXPECT_GE(loud_blocks, 1);
    // Draining is not the end: the source finishes only when an update finds the queued blocks
    // played out.
    ASSERT_TRUE(wait_for([&] {
        audio_update_source(s);
        return s->finished == 1;
    }));
    EXPECT_EQ(st.calls, 7); // a draining source asks for nothing more
    audio_stop_source(s);
}

TEST_F(AudioSourceTest, StreamFirstAndSecondFillFailures)
{
    Stream first;
    first.fail_on = 0;
    AudioSource r = stream_request(&first, 1);
    AudioSource *s = audio_play_source(&r);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(said("Failed to fill first procedural buffer!"));
    EXPECT_EQ(s->paused, 1u);
    // The caller still gets a source, already paused and finished, which it has to stop like any
    // other. The second fill is not tried, so the callback has run once.
    EXPECT_EQ(s->finished, 1u);
    EXPECT_EQ(first.calls, 1);
    audio_stop_source(s);

    Stream second;
    second.fail_on = 1;
    r = stream_request(&second, 1);
    s = audio_play_source(&r);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(said("Failed to fill second procedural buffer!"));
    EXPECT_EQ(s->draining, 1u);
    // One good block is queued, so the source plays it and then finishes, without calling back
    // again.
    EXPECT_EQ(s->finished, 0u);
    ASSERT_TRUE(wait_for([&] {
        audio_update_source(s);
        return s->finished == 1;
    }));
    EXPECT_EQ(second.calls, 2);
    audio_stop_source(s);
}

TEST_F(AudioSourceTest, StreamBlocksAreWholeFrames)
{
    // An empty block is a good fill; a stereo block with a lone trailing
    // value loses that value rather than the whole block.
    Stream st;
    st.values = 0;
    AudioSource r = stream_request(&st, 2);
    AudioSource *s = audio_play_source(&r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->draining, 0u);
    EXPECT_EQ(s->finished, 0u);
    ALint size = -1;
    alGetBufferi(s->stream_buffers[0], AL_SIZE, &size);
    EXPECT_EQ(size, 0);
    audio_stop_source(s);

    // Resets the call counter along with the settings, so the new source starts a fresh stream.
    st = Stream();
    st.values = 1001;
    r = stream_request(&st, 2);
    s = audio_play_source(&r);
    ASSERT_NE(s, nullptr);
    alGetBufferi(s->stream_buffers[1], AL_SIZE, &size);
    // 1001 values make 500 stereo frames with one left over; 1000 values of 4 bytes are kept.
    EXPECT_EQ(size, 1000 * 4);
    audio_stop_source(s);
}

TEST_F(AudioSourceTest, StoppingKeepsTheListLinked)
{
    static const float samples[2] = {0, 0};
    AudioSource r = static_request(samples, 2, 1, 100);
    r.looping = 1;
    AudioSource *a = audio_play_source(&r), *b = audio_play_source(&r), *c = audio_play_source(&r);
    ASSERT_TRUE(a && b && c);
    audio_stop_source(b); // the middle
    EXPECT_EQ(audio_playlist, c);
    EXPECT_EQ(c->next, a);
    EXPECT_EQ(a->prev, c);
    audio_stop_source(c); // the head
    EXPECT_EQ(audio_playlist, a);
    EXPECT_EQ(a->prev, nullptr);
    audio_stop_source(NULL);

    // A source a walk has kept, with no predecessor, leaves the play list's head alone.
    AudioSource *d = audio_play_source(&r);
    audio_playlist_keep(d);
    EXPECT_EQ(audio_playlist, a);
    audio_stop_source(d);
    EXPECT_EQ(audio_playlist, a);
    EXPECT_EQ(a->next, nullptr);
    audio_playlist_end_walk();
}

TEST_F(AudioSourceTest, AWalkStopsWhatItDidNotKeepAndPlaysOnWhatItKept)
{
    static const float samples[2] = {0, 0};
    AudioSource r = static_request(samples, 2, 1, 100);
    r.looping = 1;
    AudioSource *a = audio_play_source(&r), *b = audio_play_source(&r), *c = audio_play_source(&r),
                *d = audio_play_source(&r);
    ASSERT_TRUE(a && b && c && d);
    audio_playlist_keep(b);
    audio_playlist_keep(d);
    EXPECT_FALSE(audio_playlist_holds(b));
    EXPECT_TRUE(audio_playlist_holds(c));
    EXPECT_EQ(audio_playlist, c);
    EXPECT_EQ(c->next, a);
    audio_stop_source(d); // the kept list's head: the kept list goes on from b
    audio_playlist_keep(a);
    audio_playlist_end_walk(); // stops c
    EXPECT_EQ(audio_playlist, a);
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->prev, a);
    EXPECT_EQ(b->next, nullptr);
    audio_playlist_end_walk(); // nothing kept: stops both
    EXPECT_EQ(audio_playlist, nullptr);
}

// OpenAL has a fixed number of voices; past it a request fails cleanly and
// the sources already made are untouched.
TEST_F(AudioSourceTest, RunningOutOfVoices)
{
    static const float samples[2] = {0, 0};
    AudioSource r = static_request(samples, 2, 1, 100);
    r.looping = 1;
    std::vector<AudioSource *> made;
    // The bound keeps the loop finite if voices never run out; the check below then fails, as 1000
    // sources were made.
    for (int i = 0; i < 1000; i++) {
        AudioSource *s = audio_play_source(&r);
        if (!s) break;
        made.push_back(s);
    }
    ASSERT_GT(made.size(), 16u);
    ASSERT_LT(made.size(), 1000u);
    EXPECT_TRUE(said("Failed to generate AL source!"));
    for (AudioSource *s : made) {
        EXPECT_NE(s->al_source, 0u);
        audio_update_source(s);
        EXPECT_EQ(s->finished, 0u);
    }
    // Stopping one source gives its voice back, so the next request succeeds.
    audio_stop_source(made.back());
    EXPECT_NE(audio_play_source(&r), nullptr);
}

// The simulation thread (here, the test's) makes, updates and stops sources
// while SDL's audio thread mixes them.
TEST_F(AudioSourceTest, SourcesChangeWhileTheAudioThreadMixes)
{
    std::vector<float> block(4800, 0.1f);
    // Declared outside the rounds, since the sources keep pointers to these until they are
    // stopped.
    Stream streams[8];
    int blocks_seen = mixed_blocks;
    for (int round = 0; round < 60; round++) {
        // Mixes the kinds: i of 0, 3 and 6 are streams (3 in stereo, the others mono), 1, 4 and 7
        // are static blocks, 2 and 5 are files.
        for (int i = 0; i < 8; i++) {
            AudioSource r;
            if (i % 3 == 0) {
                r = stream_request(&streams[i], 1 + i % 2);
            } else if (i % 3 == 1) {
                r = static_request(block.data(), (uint32_t)block.size(), 2, 48000);
            } else {
                r = request(AUDIO_SOURCE_FILE);
                r.path = "short.wav";
            }
            r.looping = round % 2;
            ASSERT_NE(audio_play_source(&r), nullptr);
        }
        for (int tick = 0; tick < 3; tick++) {
            for (AudioSource *s = audio_playlist; s; s = s->next) {
                s->gain = 0.5f + 0.1f * tick;
                // Playing, paused, then playing again over the three ticks, while the gain rises
                // from 0.5 to 0.7.
                s->paused = tick == 1;
                audio_update_source(s);
            }
            SDL_Delay(2);
        }
        // Each stop unlinks the head, which moves audio_playlist on until the list is empty.
        while (audio_playlist)
            audio_stop_source(audio_playlist);
    }
    EXPECT_GT(mixed_blocks, blocks_seen);
    EXPECT_EQ(nonfinite_blocks, 0);
}

} // namespace
