// The framework's runtime over many frames, driven the way the engine drives it, with small
// Ruby stand-ins for the engine's FFI classes.
#include <gtest/gtest.h>

#include <string>

#include <mruby.h>

#include "support/interpreter.h"

namespace {

const char *const ffi_doubles = R"RUBY(
  $answers = []
  module FFI
    class File
      def list(dir); []; end
      def path_exists(path); false; end
      def mtime(path); 0; end
      def stat(path); nil; end
      def get_game_dir; 'game'; end
    end
    class Misc
      $logged = []
      def device_size; [1280, 720]; end
      def log(subsystem, level, text); $logged << [level, text]; end
      def __log_printed__(subsystem, level, text); $logged << [level, text]; end
      def http_respond(request, status, body, headers); $answers << [request, status]; nil; end
    end
    class MRB; end
    class Draw
      def set_grid(x, y, direction); end
    end
  end
  $rt = YEWRuntime.new("Linux", false, 0, 1280, 720, "prog ", "prog", -43.0, :landscape, false)
  $ms = 0
  # One frame as the engine runs it: the reload list emptied, the script layer's frame, and
  # the end of a reload when files were loaded.
  def frame
    list = $rt.get_ruby_reload_list
    loaded = !list.empty?
    list.clear
    $ms += 17
    $rt.__sdl_tick__($ms)
    $rt.reload_complete if loaded
  end
  # A frame in which the engine reloads the game's main file, whose code the block stands for.
  def reload_frame
    $rt.require_file('app/main.rb')
    $rt.get_ruby_reload_list.clear
    yield
    $ms += 17
    $rt.__sdl_tick__($ms)
    $rt.reload_complete(false)
  end
)RUBY";

class FrameworkRuntime : public ::testing::Test {
protected:
    // Opened afresh for each test, so $rt, $answers and a redefined tick never carry over.
    mrb_state *mrb = nullptr;

    void SetUp() override
    {
        mrb = support::open_interpreter();
        ASSERT_NE(mrb, nullptr);
        support::load_framework_image(mrb);
        ASSERT_EQ(run_text("1"), "1");
        ASSERT_EQ(run_text(ffi_doubles), ":reload_frame");
    }

    void TearDown() override { support::close_interpreter(mrb); }

    std::string run_text(const std::string &code) { return support::run_text(mrb, code); }
};

TEST_F(FrameworkRuntime, WaitingServerRequestsExpireWhileTheGameIsPausedOrLoading)
{
    // Frames before the game's code has loaded, then a tick that raises and pauses the game:
    // the game's tick count stands still from then on, but requests must not wait forever.
    EXPECT_EQ(run_text(R"RUBY(
      $rt.new_http_request("127.0.0.1", "GET", "/early", {}, "", :early)
      def tick(args); raise "broken"; end
      3.times { frame }
      $rt.new_http_request("127.0.0.1", "GET", "/late", {}, "", :late)
      [$rt.paused, YEW.tick_count, $answers]
    )RUBY"),
              "[true, 0, []]");
    // 3 + 1795 = 1798 frames after :early arrived, it is still waiting.
    EXPECT_EQ(run_text("1795.times { frame }; $answers"), "[]");
    // By frame 1800 the first request has been answered with 400; :late, queued three frames after
    // it, is still open.
    EXPECT_EQ(run_text("2.times { frame }; $answers"), "[[:early, 400]]");
    // Three more frames bring :late to the same age, and :early must not be answered twice.
    EXPECT_EQ(run_text("3.times { frame }; $answers"), "[[:early, 400], [:late, 400]]");
}

TEST_F(FrameworkRuntime, AnsweredRequestsAreNotAnsweredAgain)
{
    // 1900 frames outlast the 1800 or so after which a waiting request gets its 400, and quit!
    // follows, so a second answer from either would show up in $answers.
    EXPECT_EQ(run_text(R"RUBY(
      def tick(args)
        args.inputs.http_requests.each { |r| r.respond(200, "ok") }
      end
      3.times { frame }
      $rt.new_http_request("127.0.0.1", "GET", "/", {}, "", :one)
      1900.times { frame }
      $rt.quit!
      $answers
    )RUBY"),
              "[[:one, 200]]");
}

TEST_F(FrameworkRuntime, TheMouseIsReadInTheGridsCoordinates)
{
    // Events count y from the top of the 720-high window, the grid from the bottom: 720 - 700 =
    // 20. A centred origin also takes off 640 and 360, so (0, 720) reads as (-640, -360). Relative
    // y only changes sign, 4 to -4.
    EXPECT_EQ(run_text(R"RUBY(
      m = $rt.args.inputs.mouse
      $rt.mouse_move(100, 700)
      bottom_left = [m.x, m.y]
      $rt.args.grid.origin_center!
      $rt.mouse_move(640, 360)
      centre = [m.x, m.y]
      $rt.mouse_move_relative(0, 720, -3, 4)
      $rt.mouse_button_pressed(1)
      [bottom_left, centre, [m.x, m.y, m.relative_x, m.relative_y], [m.click.x, m.click.y]]
    )RUBY"),
              "[[100, 20], [0, 0], [-640, -360, -3, -4], [-640, -360]]");
}

TEST_F(FrameworkRuntime, FingersAreReadInTheGridsCoordinatesAndKeepTheirHalf)
{
    // Finger 0 reads 720 - 100 = 620, then 700 - 640 = 60 once the origin is centred. It must
    // still count as the right finger, so the half cannot come from comparing the grid's x with
    // 640. Finger 1 moves from 100 - 640 = -540 to -440, and previous_x keeps the old value.
    EXPECT_EQ(run_text(R"RUBY(
      i = $rt.args.inputs
      $rt.finger_down(0, 700, 100)
      bottom_left = [i.finger_one.x, i.finger_one.y, i.finger_right.equal?(i.finger_one)]
      $rt.finger_up(0)
      $rt.args.grid.origin_center!
      $rt.finger_down(0, 700, 100)
      $rt.finger_down(1, 100, 100)
      $rt.finger_move(1, 200, 300)
      [bottom_left, [i.finger_one.x, i.finger_one.y], [i.finger_two.x, i.finger_two.y, i.finger_two.previous_x],
       i.finger_right.equal?(i.finger_one), i.finger_left.equal?(i.finger_two)]
    )RUBY"),
              "[[700, 620, true], [60, 260], [-440, 60, -540], true, true]");
}

TEST_F(FrameworkRuntime, TheGameTicksAtMostOncePerFifteenMillisecondsAcrossTheClocksWrap)
{
    // The clock is a 32-bit millisecond count. From 4294967290 to 3 is 6 + 3 = 9 ms, too soon; at
    // 9 it is 15 ms and the game ticks. The 75 ms gap before 4294967290 still gives one tick, with
    // no catching up.
    EXPECT_EQ(run_text(R"RUBY(
      $ticks = 0
      def tick(args); $ticks += 1; end
      3.times { frame }
      counts = []
      [4294967200, 4294967210, 4294967215, 4294967290, 3, 9, 10, 30].each do |ms|
        $rt.__sdl_tick__(ms)
        counts << $ticks
      end
      counts
    )RUBY"),
              "[2, 2, 3, 4, 4, 5, 5, 6]");
}

// The game's tick runs once a frame whatever the reload brought: a new tick that raises pauses
// the game in the frame it was loaded, and the end of that reload does not unpause it.
TEST_F(FrameworkRuntime, AReloadedTickRunsOncePerFrame)
{
    const struct {
        const char *before, *after;
        const char *result; // [calls of the new tick, paused]
    } cases[] = {
        {"def tick(args); end", "def tick(args); $calls += 1; raise 'new'; end", "[1, true]"},
        {"def tick(args); raise 'old'; end", "def tick(args); $calls += 1; raise 'new'; end", "[1, true]"},
        {"def tick(args); raise 'old'; end", "def tick(args); $calls += 1; end", "[5, false]"},
        {"def tick(args); end", "def tick(args); $calls += 1; end", "[6, false]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        const std::string code = std::string("$calls = 0\n") + c.before + "\n3.times { frame }\nreload_frame { " +
                                 c.after + " }\n5.times { frame }\n[$calls, $rt.paused]";
        EXPECT_EQ(run_text(code.c_str()), c.result);
    }
}

// A step of the frame that raised is not tried again while the game is paused, so it is
// reported once; after a reload it is tried again.
TEST_F(FrameworkRuntime, AFailedStepIsReportedOnceWhilePaused)
{
    const struct {
        const char *step, *setup;
    } cases[] = {
        // The stand-in FFI::Draw has no upload_pixel_array.
        {"pixel_arrays", "def tick(args); args.pixel_array(:p).tap { |p| p.w = 1; p.h = 1; p.pixels = [0] }; end"},
        {"passes", "def tick(args); end; def ($rt.args).passes; raise 'no passes'; end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        const std::string code =
            std::string("$printed = []\nmodule Kernel; def __printstr__(s); $printed << s; end; end\n") + c.setup +
            "\nreports = -> { $printed.count { |s| s.include?('* EXCEPTION while') } }\n"
            "3.times { frame }\ncounts = []\n"
            "6.times { frame; $rt." +
            c.step +
            "; counts << reports.call }\n"
            "reload_frame { }\n$rt." +
            c.step + "\ncounts << reports.call\n[counts, $rt.paused]";
        EXPECT_EQ(run_text(code.c_str()), "[[1, 1, 1, 1, 1, 1, 2], true]");
    }
}

TEST_F(FrameworkRuntime, AnExceptionThatCannotBeInspectedIsStillReported)
{
    EXPECT_EQ(run_text(R"RUBY(
      $printed = []
      module Kernel; def __printstr__(s); $printed << s; end; end
      class Sly < StandardError; def inspect; raise 'no'; end; def backtrace; 7; end; end
      def tick(args); raise Sly; end
      4.times { frame }
      [$rt.paused, $printed.join.include?("paused until its code is reloaded.\n(an exception was raised and could not be inspected)\n")]
    )RUBY"),
              "[true, true]");
}

} // namespace

// The log is written from another thread, so each puts, print and p must reach the output in
// one write, or a log line can land inside a game's line.
TEST_F(FrameworkRuntime, PutsPrintAndPWriteEachCallInOneWrite)
{
    // Replacing the output primitive turns each write into one element of $writes, so the array's
    // length is the number of writes.
    ASSERT_EQ(run_text(R"RUBY(
      $writes = []
      module Kernel
        def __printstr__(s); $writes << s; end
      end
      :ok
    )RUBY"),
              ":ok");
    // The expected side is the inspect text of $writes. In the first case nested arrays are
    // flattened, nil gives a blank line, and text already ending in a newline gets no second one.
    const struct {
        const char *call;
        const char *writes;
    } cases[] = {
        {"puts 'a', ['b', ['c', []]], 1, nil, \"d\\n\"", R"(["a\nb\nc\n\n1\n\nd\n"])"},
        {"puts", R"(["\n"])"},
        {"puts []", R"(["\n"])"},
        {"print 'x', 2, nil", R"(["x2"])"},
        {"p 1, 'two'", R"(["1\n\"two\"\n"])"},
    };
    for (const auto &c : cases) {
        std::string code = std::string("$writes.clear; ") + c.call + "; $writes";
        EXPECT_EQ(run_text(code.c_str()), c.writes) << c.call;
    }
    // Return values matter too: p gives nil without arguments, a single argument as itself, and
    // several as an array.
    EXPECT_EQ(run_text("[puts('q'), p, p(3), p(4, 5)]"), "[nil, nil, 3, [4, 5]]");
}
