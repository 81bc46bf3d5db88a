# Vectors and matrices for a game's small linear algebra. They are plain Hashes
# (vectors keyed :x, :y, :z, :w; matrices keyed by row index 0 to 3, each row a
# vector); the engine does their arithmetic natively, as the functions of
# MatrixFunctions, which it fills in at start-up.
module MatrixFunctions
end

class Matrix
  extend MatrixFunctions
end

# Their + and * are the native add and mul.
module MatrixOperators
  def +(other)
    Matrix.add(self, other)
  end

  def *(other)
    Matrix.mul(self, other)
  end
end

# No initialize of their own: the engine makes an empty one with new and fills it.
class Vec2 < Hash; include MatrixOperators; end
class Vec3 < Hash; include MatrixOperators; end
class Vec4 < Hash; include MatrixOperators; end
class Mat2 < Hash; include MatrixOperators; end
class Mat3 < Hash; include MatrixOperators; end
class Mat4 < Hash; include MatrixOperators; end

class Array
  # One element, picked with a single draw from Random::DEFAULT, so a seeded run
  # picks the same elements again.
  def sample
    return nil if empty?
    self[rand(length)]
  end
end
