"""A game plays sounds through args.audio; the engine's mixed output is read back from the recording."""
import glob
import os
import shutil
import struct
import subprocess
import unittest

from harness import Sandbox, headless_env

GAME = r"""
def tick args
  s = args.state
  s.n ||= 0
  s.n += 1
  if s.n == 1
    $calls = 0
    # Held paused until the game has seen it start, and looping until it has seen it move: the
    # runtime may skip the game's tick for a frame while the audio step goes on, so a game tick
    # can come too late for a short sound.
    args.audio[:beep] = { input: 'sounds/beep.wav', gain: 1.0, paused: true, looping: true }
    args.audio[:synth] = { input: [1, 48000, -> {
      $calls += 1
      $calls <= 20 ? Array.new(1024) { |i| i < 512 ? 0.3 : -0.3 } : nil
    }] }
    args.audio[:broken] = { input: 'sounds/missing.wav' }
    args.audio[:ogg] = { input: 'sounds/good.ogg', gain: 0.0, paused: true }
    args.audio[:comments_3] = { input: 'sounds/comments_3.ogg' }
    args.audio[:comments_149] = { input: 'sounds/comments_149.ogg' }
  end
  beep = args.audio[:beep]
  if beep && beep[:length] && !s.started
    s.started = true
    puts "STARTED length=#{beep[:length]} playtime=#{beep[:playtime].inspect} cptr=#{beep[:cptr].class}"
    puts "BROKEN #{args.audio.key?(:broken)}"
    puts "OGG length=#{args.audio[:ogg][:length]}"
    puts "DAMAGED #{args.audio.key?(:comments_3)} #{args.audio.key?(:comments_149)}"
    beep[:paused] = false
  end
  if beep && beep[:playtime] && beep[:playtime] > 0 && !s.moving
    s.moving = true
    beep[:looping] = false
    puts "MOVING"
  end
  if s.started && !beep && !s.beep_gone
    s.beep_gone = s.n
    puts "BEEP GONE"
  end
  if s.started && !args.audio.key?(:synth) && !s.synth_gone
    s.synth_gone = s.n
    puts "SYNTH GONE calls=#{$calls}"
  end
  done = s.beep_gone && s.synth_gone && s.n > [s.beep_gone, s.synth_gone].max + 15
  $yew.request_quit if done || s.n > 900
end
"""


def audio_blocks(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"QORENDER", data[:12]
    pos, blocks = 12, []
    while pos + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, pos)
        body = data[pos + 4:pos + 4 + length]
        pos += 4 + length
        time_ms, kind = struct.unpack_from("<II", body, 0)
        if kind == 0:
            blocks.append((time_ms, body[8:]))
    return blocks


def peak(samples):
    n = len(samples) // 4
    return max((abs(v) for v in struct.unpack("<%df" % n, samples)), default=0.0)


def damaged_oggs(sounds):
    """A good Ogg Vorbis file made by sox with its count of comments changed from 1 to 3 and to
    149, the page checksum left as it was: both once crashed the decoder."""
    good = os.path.join(sounds, "good.ogg")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", good, "synth", "0.5", "sine", "440"], check=True)
    with open(good, "rb") as f:
        data = bytearray(f.read())
    tag = data.index(b"\x03vorbis")
    (vendor,) = struct.unpack_from("<I", data, tag + 7)
    count = tag + 11 + vendor
    assert data[count] == 1, data[count]
    for n in (3, 149):
        data[count] = n
        with open(os.path.join(sounds, "comments_%d.ogg" % n), "wb") as f:
            f.write(data)


@unittest.skipUnless(shutil.which("sox"), "sox makes the sound files (tools/setup-debian.sh)")
class AudioTest(unittest.TestCase):
    def test_game_plays_sounds_and_reads_their_state(self):
        with Sandbox() as box:
            game = box.game("g", GAME)
            os.makedirs(os.path.join(game, "sounds"))
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16",
                            os.path.join(game, "sounds", "beep.wav"), "synth", "0.25", "sine", "440", "vol", "0.5"],
                           check=True)
            damaged_oggs(os.path.join(game, "sounds"))
            r = box.run(game, "--set", "renderstream.filename", "run.qor", timeout=120)
            self.assertEqual(r.status, 0, r)
            out = r.stdout
            self.assertIn("STARTED length=0.25 playtime=0.0 cptr=FFI::CPtr", out, r)
            # A file that cannot be loaded leaves the Hash in the tick that tried it.
            self.assertIn("BROKEN false", out, r)
            self.assertIn("OGG length=0.5", out, r)
            self.assertIn("DAMAGED false false", out, r)
            self.assertIn("MOVING", out, r)
            self.assertIn("BEEP GONE", out, r)
            # Twenty blocks, then the nil that ends the stream; nothing is asked after that.
            self.assertIn("SYNTH GONE calls=21", out, r)
            self.assertNotIn("Error", r.output)

            blocks = audio_blocks(os.path.join(box.install, "run.qor"))
            self.assertGreater(len(blocks), 10)
            # float32 stereo, 1024 frames a block
            self.assertEqual({len(b) for _, b in blocks}, {1024 * 2 * 4})
            times = [t for t, _ in blocks]
            self.assertEqual(times, sorted(times))
            peaks = [peak(b) for _, b in blocks]
            self.assertGreater(max(peaks), 0.2)
            # Both sounds had ended well before the game quit.
            self.assertLess(peaks[-1], 1e-4)


# A sound that plays whether or not anything can hear it. It loops: the disk driver mixes far
# faster than real time, and a tenth of a second could be over and gone before the next tick.
SILENT_OR_NOT = r"""
def tick args
  args.state.n ||= 0
  args.state.n += 1
  if args.state.n == 1
    args.audio[:tone] = { input: [1, 48000, Array.new(4800) { |i| i % 2 == 0 ? 0.2 : -0.2 }], looping: true }
  end
  puts "PLAYING length=#{args.audio[:tone][:length]}" if args.state.n == 2 && args.audio[:tone]
  $yew.request_quit if args.state.n >= 60
end
"""


class AudioDeviceTest(unittest.TestCase):
    def test_the_log_says_which_audio_device_plays_or_that_none_could(self):
        cases = [
            ("dummy", "[Engine] Opened audio device 'default' (SDL driver 'dummy')"),
            ("disk", "[Engine] Opened audio device 'default' (SDL driver 'disk')"),
            # A driver that does not exist: the game still starts, runs and quits on its own.
            ("no-such-driver", "[Engine] Couldn't open an audio device (Audio target 'no-such-driver' not "
                               "available); the game runs silent."),
        ]
        for driver, line in cases:
            with self.subTest(driver=driver), Sandbox() as box:
                game = box.game("g", SILENT_OR_NOT)
                env = headless_env(box.root, SDL_AUDIODRIVER=driver,
                                   SDL_DISKAUDIOFILE=box.path("disk.raw"), SDL_DISKAUDIODELAY="1")
                r = box.run(game, env=env)
                self.assertEqual(r.status, 0, r)
                self.assertIn("PLAYING length=0.1", r.stdout, r)
                self.assertIn(line, r.stdout, r)
                logs = glob.glob(os.path.join(box.install, "logs", "*.log"))
                self.assertTrue(logs, r)
                with open(logs[0], errors="replace") as f:
                    self.assertIn(line, f.read())


if __name__ == "__main__":
    unittest.main()
