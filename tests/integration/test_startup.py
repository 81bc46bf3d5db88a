"""Start-up, the command line, the search path and the ways the engine ends."""
import os
import signal
import unittest

from harness import QUIT_AFTER, Sandbox, wait_for_output

FAIL_HEADER = "\n\nStartup failure!:\n"

PRINT_CVARS = """
def tick args
  %w(renderer.fullscreen renderer.start_headless renderer.vsync game_metadata.hd).each do |name|
    puts "CVAR #{name}=#{$cvars[name].value.inspect}"
  end
  puts "ARGV #{$yew.argv}"
  $yew.request_quit
end
"""


def cvar_lines(output):
    return dict(line[5:].split("=", 1) for line in output.splitlines() if line.startswith("CVAR "))


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def test_game_runs_keeps_state_and_exits_zero(self):
        game = self.box.game("g", QUIT_AFTER % 30 + "\nputs 'loaded'\n" +
                             "def shutdown_report; end\n")
        self.box.write("app/extra.rb", "", base=game)
        r = self.box.run(game)
        self.assertEqual(r.status, 0, r)
        expected = [
            "Game Dir: %s" % game, "Game ID: ", "Game Title: ", "Game Version: ", "Game Package ID: ",
            "Game Developer ID: ", "Game Developer Title: ", "Production Build: no", "Remote Hotload: no",
            "Janitor is using ",
        ]
        pos = 0
        for text in expected:
            found = r.stdout.find(text, pos)
            self.assertNotEqual(found, -1, "%r missing or out of order\n%r" % (text, r))
            pos = found
        self.assertIn("loaded", r.stdout)
        self.assertTrue(os.path.isdir(os.path.join(self.box.install, "logs")))

    def test_state_survives_frames(self):
        game = self.box.game("g", """
def tick args
  args.state.count ||= 0
  args.state.count += 1
  if args.state.count == 45
    puts "COUNT #{args.state.count} TICK #{args.tick_count}"
    $yew.request_quit
  end
end
""")
        r = self.box.run(game)
        self.assertEqual(r.status, 0, r)
        self.assertIn("COUNT 45 TICK 44", r.stdout)

    def test_fatal_start_up_failures(self):
        missing = self.box.path("no-such-game")
        cases = [
            ([missing], "Couldn't mount '%s' directory: " % missing),
            (["--eval", "x.rb"], "The game directory must be provided as the first argument to ./brambleoak if you want to use --eval."),
            (["-test"], "The game directory must be provided as the first argument to ./brambleoak if you want to use --test."),
            # Only "set" consumes what follows it: the number becomes the game directory.
            (["--speed", "3"], "Couldn't mount '3' directory: "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.status, 1, r)
                self.assertTrue(r.stderr.startswith(FAIL_HEADER + message), r)
                self.assertTrue(r.stderr.endswith("\n\n"), r)

    def test_long_failure_message_is_cut_to_255_characters(self):
        missing = self.box.path("x" * 300)
        r = self.box.run(missing)
        self.assertEqual(r.status, 1, r)
        message = r.stderr[len(FAIL_HEADER):].rstrip("\n")
        self.assertEqual(len(message), 255)
        self.assertTrue(message.startswith("Couldn't mount '%s" % self.box.root), message)

    def test_eval_after_game_dir_starts(self):
        game = self.box.game("g", QUIT_AFTER % 2)
        r = self.box.run(game, "--eval", "whatever.rb")
        self.assertEqual(r.status, 0, r)

    def test_command_line_options(self):
        game = self.box.game("g", PRINT_CVARS)
        cases = [
            ([], {"renderer.fullscreen": "false", "renderer.start_headless": "false"}),
            (["-fullscreen"], {"renderer.fullscreen": "true"}),
            (["---fullscreen"], {"renderer.fullscreen": "true"}),
            (["--fullscreen", "--windowed"], {"renderer.fullscreen": "false"}),
            (["--no-tick"], {"renderer.start_headless": "true"}),
            (["--set", "renderer.vsync", "false"], {"renderer.vsync": "false"}),
            (["--set", "renderer.vsync"], {"renderer.vsync": "true"}),
            # Metadata cvars are locked before the command line is read.
            (["--set", "game_metadata.hd", "true"], {"game_metadata.hd": "false"}),
            (["-psn_0_12345", "--set", "renderer.vsync", "false"], {"renderer.vsync": "false"}),
        ]
        for extra, want in cases:
            with self.subTest(args=extra):
                r = self.box.run(game, *extra)
                self.assertEqual(r.status, 0, r)
                got = cvar_lines(r.stdout)
                for name, value in want.items():
                    self.assertEqual(got.get(name), value, r)

    def test_psn_argument_never_names_the_game(self):
        game = self.box.game("g", PRINT_CVARS)
        r = self.box.run("-psn_0_999", game)
        self.assertEqual(r.status, 0, r)
        self.assertIn("Game Dir: %s" % game, r.stdout)

    def test_cvar_files_override_command_line_set(self):
        game = self.box.game("g", PRINT_CVARS, files={"metadata/cvars.txt": "renderer.vsync=false\n"})
        r = self.box.run(game, "--set", "renderer.vsync", "true")
        self.assertEqual(cvar_lines(r.stdout).get("renderer.vsync"), "false", r)
        self.box.write("user_cvars.txt", "renderer.vsync=true\n", base=self.box.install)
        r = self.box.run(game, "--set", "renderer.vsync", "false")
        self.assertEqual(cvar_lines(r.stdout).get("renderer.vsync"), "true", r)

    def test_mygame_beside_the_engine_is_the_default_game(self):
        mygame = os.path.join(self.box.install, "mygame")
        self.box.game("mygame", QUIT_AFTER % 2 + "puts 'FROM MYGAME'\n", base=self.box.install)
        r = self.box.run()
        self.assertEqual(r.status, 0, r)
        self.assertIn("FROM MYGAME", r.stdout)
        self.assertIn("Game Dir: %s//mygame" % self.box.install, r.stdout)

    def test_app_beside_the_engine_wins_over_mygame(self):
        self.box.game("mygame", QUIT_AFTER % 2 + "puts 'FROM MYGAME'\n", base=self.box.install)
        self.box.write("app/main.rb", QUIT_AFTER % 2 + "puts 'FROM INSTALL APP'\n", base=self.box.install)
        r = self.box.run()
        self.assertEqual(r.status, 0, r)
        self.assertIn("FROM INSTALL APP", r.stdout)
        self.assertNotIn("FROM MYGAME", r.stdout)
        self.assertIn("Game Dir: (null)", r.stdout)

    def test_search_path_puts_the_game_before_the_installation(self):
        game = self.box.game("g", """
def tick args
  puts "WHICH #{$yew.ffi_file.read('data/which.txt')}"
  puts "ONLY #{$yew.ffi_file.read('data/only_install.txt')}"
  $yew.request_quit
end
""", files={"data/which.txt": "game"})
        self.box.write("data/which.txt", "install", base=self.box.install)
        self.box.write("data/only_install.txt", "install", base=self.box.install)
        r = self.box.run(game)
        self.assertIn("WHICH game", r.stdout, r)
        self.assertIn("ONLY install", r.stdout, r)

    def test_production_build_writes_to_the_preference_directory(self):
        game = self.box.game("g", """
def tick args
  puts "GAMEDIR #{$yew.ffi_file.get_game_dir}"
  puts "BASEDIR #{$yew.ffi_file.get_base_dir}"
  $yew.request_quit
end
""", files={"metadata/game_metadata.txt": "devid=d\ndevtitle=Dev\ngameid=g\ngametitle=A/B\nversion=1\n"})
        r = self.box.run(game, "--production")
        self.assertEqual(r.status, 0, r)
        # A separator in the title cannot lead the preference directory elsewhere.
        pref = os.path.join(self.box.root, "xdg-data", "A_B") + "/"
        self.assertIn("GAMEDIR %s" % pref, r.stdout)
        self.assertIn("BASEDIR %s" % pref, r.stdout)
        with open(os.path.join(pref, "logs", "g.log")) as f:
            self.assertIn("Production Build: yes", f.read())

    def test_production_marker_needs_a_real_modification_time(self):
        game = self.box.game("g", QUIT_AFTER % 1, files={"metadata/BRAMBLEOAK_PRODUCTION_BUILD": ""})
        marker = os.path.join(game, "metadata", "BRAMBLEOAK_PRODUCTION_BUILD")
        os.utime(marker, (0, 0))
        r = self.box.run(game)
        self.assertIn("Production Build: no", r.stdout, r)
        os.utime(marker, (1000, 1000))
        r = self.box.run(game)
        # Production builds log to their file only.
        self.assertNotIn("Production Build: no", r.stdout, r)
        self.assertEqual(r.status, 0, r)

    def test_texture_atlas_variants(self):
        game = self.box.game("g", """
def tick args
  atlas = $yew.get_texture_atlas('/sprites/')
  atlas.keys.sort.each do |k|
    e = atlas[k]
    puts "ATLAS #{k} " + [100, 125, 150, 200, 250, 300, 400].map { |p| "#{e[:"texture_#{p}"]}@#{e[:"texture_#{p}_scale_enum"]}" }.join(' ')
  end
  $yew.request_quit
end
""", files={
            "metadata/game_metadata.txt": "devid=d\ndevtitle=D\ngameid=g\ngametitle=G\nversion=1\nhd=true\n",
            "sprites/plain.png": "x",
            "sprites/a.png": "x", "sprites/a@125.png": "x", "sprites/a@200.png": "x",
            "sprites/deep/b.png": "x", "sprites/deep/b@300.png": "x",
        })
        r = self.box.run(game)
        self.assertEqual(r.status, 0, r)
        lines = sorted(l for l in r.stdout.splitlines() if l.startswith("ATLAS "))
        self.assertEqual(lines, [
            # 250 takes the 125 file, 400 the 200 file; 150 and 300 fall back to the plain file.
            "ATLAS sprites/a.png sprites/a.png@100 sprites/a@125.png@125 sprites/a.png@100 "
            "sprites/a@200.png@200 sprites/a@125.png@125 sprites/a.png@100 sprites/a@200.png@200",
            "ATLAS sprites/deep/b.png sprites/deep/b.png@100 sprites/deep/b.png@100 sprites/deep/b.png@100 "
            "sprites/deep/b.png@100 sprites/deep/b.png@100 sprites/deep/b@300.png@300 sprites/deep/b.png@100",
        ])

    def _running_game(self):
        game = self.box.game("g", "def tick args\n  puts 'READY' if args.state.once.nil?\n  args.state.once = true\nend\n")
        proc = self.box.start(game)
        wait_for_output(proc, "READY")
        return proc

    def test_segfault_reports_the_signal_and_exits_one(self):
        proc = self._running_game()
        proc.send_signal(signal.SIGSEGV)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("Error: signal 11:\n", err.decode(errors="replace"))

    def test_interrupt_shuts_down_cleanly(self):
        proc = self._running_game()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("Logging shutting down", out.decode(errors="replace"))

    def test_a_tick_that_never_returns_ends_the_run_after_a_grace_period(self):
        game = self.box.game("g", "def tick args\n  print \"LOOPING\\n\"\n  while true; end\nend\n")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                proc = self.box.start(game, merge_stderr=True)
                seen = wait_for_output(proc, "LOOPING")
                proc.send_signal(sig)
                out, _ = proc.communicate(timeout=60)
                text = (seen + out).decode(errors="replace")
                self.assertEqual(proc.returncode, 1, text)
                note = "The game's tick did not return within 5 seconds of the request to quit"
                self.assertIn(note, text)
                logs = os.path.join(self.box.install, "logs")
                logged = "".join(open(os.path.join(logs, name), errors="replace").read() for name in os.listdir(logs))
                self.assertIn(note, logged)

    def test_exit_ends_the_run_through_the_shutdown_with_its_status(self):
        for call, status in (("exit(3)", 3), ("exit", 0), ("exit(false)", 1), ("exit(true)", 0), ("exit(-1)", 255)):
            with self.subTest(call=call):
                game = self.box.game("g", """
def tick args
  puts "TICK #{args.tick_count}"
  begin
    %s
  rescue => e
    puts "RESCUED"
  end
  puts "AFTER"
end
""" % call)
                r = self.box.run(game)
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.stdout.count("TICK "), 1, r)
                self.assertNotIn("AFTER", r.stdout)
                self.assertNotIn("RESCUED", r.stdout)
                self.assertNotIn("EXCEPTION", r.stdout)
                self.assertIn("Logging shutting down", r.stdout)


if __name__ == "__main__":
    unittest.main()
