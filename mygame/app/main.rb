# The default game: it runs until the window is closed.
def tick args
  args.state.ticks ||= 0
  args.state.ticks += 1
end
