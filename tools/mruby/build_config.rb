# The engine's interpreter build. Changing this file changes the cache key, so
# the interpreter is rebuilt on the next configure.
MRuby::Build.new do |conf|
  conf.toolchain :gcc
  conf.build_dir = ENV.fetch('BRAMBLE_MRUBY_BUILD_DIR')

  # A Ruby raise unwinds as a C++ exception, so destructors of native frames run.
  conf.enable_cxx_exception

  [conf.cc, conf.cxx].each do |c|
    c.defines += %w(MRB_WORD_BOXING MRB_INT64 MRB_WORDBOX_NO_FLOAT_TRUNCATE)
    c.flags << '-O2' << '-g' << '-fPIC'
  end

  %w(
    mruby-metaprog mruby-io mruby-pack mruby-sprintf mruby-print mruby-math
    mruby-time mruby-struct mruby-compar-ext mruby-enum-ext mruby-string-ext
    mruby-numeric-ext mruby-array-ext mruby-hash-ext mruby-range-ext
    mruby-proc-ext mruby-symbol-ext mruby-object-ext mruby-objectspace
    mruby-fiber mruby-enumerator mruby-enum-lazy mruby-toplevel-ext
    mruby-kernel-ext mruby-class-ext mruby-eval mruby-enum-chain mruby-error
    mruby-exit mruby-method mruby-sleep
    mruby-compiler mruby-bin-mrbc
  ).each { |g| conf.gem core: g }

  # Our own Random in place of the interpreter's: a Mersenne Twister per generator.
  conf.gem "#{File.dirname(__FILE__)}/gems/mruby-random"
end
