// args.state's open entity: every name a game can set reads back what it set, Kernel's and
// Object's method names among them, while the entity still answers as an object.
#include <gtest/gtest.h>

#include <string>

#include <mruby.h>

#include "support/interpreter.h"

namespace {

class OpenEntity : public ::testing::Test {
protected:
    mrb_state *mrb = nullptr;

    void SetUp() override
    {
        mrb = support::open_interpreter();
        ASSERT_NE(mrb, nullptr);
        support::load_framework_image(mrb);
        ASSERT_NO_PENDING_EXCEPTION(mrb);
        // A runtime, so that Kernel#exit raises SystemExit instead of ending the test's process.
        ASSERT_EQ(run_text("$yew = YEW::Runtime.allocate; $yew.is_a?(YEW::Runtime)"), "true");
    }

    void TearDown() override { support::close_interpreter(mrb); }

    std::string run_text(const std::string &code) { return support::run_text(mrb, code); }
};

TEST_F(OpenEntity, KernelsMethodNamesAreAttributes)
{
    // As a game writes them: exit would end the run, p print, rand draw and fail raise.
    EXPECT_EQ(run_text("s = YEW::OpenEntity.new; [s.exit, s.p, s.print, s.rand, s.format, s.fail, s.raise, s.loop]"),
              "[nil, nil, nil, nil, nil, nil, nil, nil]");
    EXPECT_EQ(run_text("s = YEW::OpenEntity.new; s.exit = true; s.p = :player; s.rand = 4; s.fail = 'f'; "
                       "s.format = :wide; s.raise = 2; [s.exit, s.p, s.rand, s.fail, s.format, s.raise, s.as_hash]"),
              "[true, :player, 4, \"f\", :wide, 2, {:exit=>true, :p=>:player, :rand=>4, :fail=>\"f\", "
              ":format=>:wide, :raise=>2}]");
    // Every public name of Kernel and Object a game can write as s.name = value, other than the
    // object's own (OBJECT_METHODS): unset it reads nil, set (here through send) it reads back.
    EXPECT_EQ(run_text(R"RUBY(
      names = (Kernel.instance_methods + Object.instance_methods).uniq.select do |n|
        YEW::OpenEntity.plain_name?(n.to_s) && !YEW::OpenEntity::OBJECT_METHODS.include?(n)
      end
      wrong = names.reject do |n|
        s = YEW::OpenEntity.new
        unset = s.send(n)
        s.send("#{n}=", [n])
        unset.nil? && s.send(n) == [n] && s[n] == [n]
      end
      [%i[exit p print puts rand format fail raise require loop sleep] - names, wrong]
    )RUBY"),
              "[[], []]");
}

TEST_F(OpenEntity, TheHiddenMethodsStillAnswerWithArguments)
{
    EXPECT_EQ(run_text("s = YEW::OpenEntity.new; s.format = 1; s.rand = 2; s.Integer = 3; "
                       "[s.format('%03d', 7), s.rand(1), s.Integer('12'), s.send(:format, '%x', 255), "
                       "s.loop { break :looped }, (s.raise(IndexError, 'r') rescue :rescued)]"),
              "[\"007\", 0, 12, \"ff\", :looped, :rescued]");
}

TEST_F(OpenEntity, AGamesTopLevelMethodsDoNotHideAttributes)
{
    EXPECT_EQ(run_text("def speed; 99; end; def add(a, b); a + b; end; s = YEW::OpenEntity.new; "
                       "r = [s.speed, s.add]; s.speed = 3; s.add = :a; r + [s.speed, s.add, speed, s.add(1, 2)]"),
              "[nil, nil, 3, :a, 99, 3]");
}

TEST_F(OpenEntity, ItStillAnswersAsAnObject)
{
    EXPECT_EQ(run_text(R"RUBY(
      s = YEW::OpenEntity.new
      s.x = 1
      h = { s => :found }
      [s.class, s.is_a?(YEW::OpenEntity), s.respond_to?(:as_hash), s.send(:x), s.object_id == s.__id__,
       h[s], s.inspect, s.instance_variable_get(:@hash), s.frozen?, s.dup.x, s.itself.equal?(s)]
    )RUBY"),
              "[YEW::OpenEntity, true, true, 1, true, :found, \"#<YEW::OpenEntity {:x=>1}>\", {:x=>1}, false, 1, "
              "true]");
    // A name that stays a method can not be set; [] holds such a value.
    const char *kept[] = {"class", "hash", "object_id", "send", "inspect", "dup", "as_hash", "new_entity"};
    for (const char *name : kept) {
        EXPECT_EQ(run_text(std::string("YEW::OpenEntity.new.") + name + " = 5"),
                  std::string(name) + " is a method of every entity, not an attribute: use [:" + name +
                      "] for it (NoMethodError)");
    }
    EXPECT_EQ(run_text("s = YEW::OpenEntity.new; s[:class] = :warrior; [s[:class], s.class]"),
              "[:warrior, YEW::OpenEntity]");
    // The marker reads the attribute of its name, and the drawing keys.
    EXPECT_EQ(run_text("a = YEW::OpenEntity.new; a.primitive_marker = :solid; b = YEW::OpenEntity.new; "
                       "b.path = 'p'; [a.primitive_marker, b.primitive_marker, YEW::OpenEntity.new.primitive_marker]"),
              "[:solid, :sprite, nil]");
}

} // namespace
