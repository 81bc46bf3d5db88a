module YEW
  # Rectangle geometry for games. The engine adds the heavy functions natively at
  # start-up (find_collisions, intersect_rect?, find_intersect_rect,
  # find_intersect_rect?, find_intersect_rect_quad_tree), both as module functions
  # and as instance methods of everything that mixes this module in.
  module Geometry
    # A leaf splits once it keeps more than this many rectangles...
    QUAD_TREE_NODE_CAPACITY = 4
    # ...unless it is this deep: zero-sized rectangles fit a quadrant at every depth.
    QUAD_TREE_MAX_DEPTH = 16

    # A quad tree of Hashes for find_intersect_rect_quad_tree. Each node has
    # :bounding_box and :rects, and once split :top_left, :top_right, :bottom_left
    # and :bottom_right; a rectangle lives in the first child that contains it,
    # else in the node itself.
    def self.quad_tree_create(rects)
      root = quad_tree_node(quad_tree_bounds(rects))
      rects.each { |r| quad_tree_insert(root, r, 0) }
      root
    end

    def self.quad_tree_bounds(rects)
      return { x: 0, y: 0, w: 0, h: 0 } if rects.empty?
      left = bottom = right = top = nil
      rects.each do |r|
        x = r.x
        y = r.y
        left = x if left.nil? || x < left
        bottom = y if bottom.nil? || y < bottom
        right = x + r.w if right.nil? || x + r.w > right
        top = y + r.h if top.nil? || y + r.h > top
      end
      { x: left, y: bottom, w: right - left, h: top - bottom }
    end

    def self.quad_tree_node(box)
      { bounding_box: box, rects: [] }
    end

    def self.quad_tree_contains?(box, r)
      box[:x] <= r.x && r.x + r.w <= box[:x] + box[:w] &&
        box[:y] <= r.y && r.y + r.h <= box[:y] + box[:h]
    end

    def self.quad_tree_child_for(node, r)
      [:top_left, :top_right, :bottom_left, :bottom_right].each do |key|
        child = node[key]
        return child if quad_tree_contains?(child[:bounding_box], r)
      end
      nil
    end

    def self.quad_tree_split(node)
      box = node[:bounding_box]
      x = box[:x]
      y = box[:y]
      w = box[:w] / 2.0
      h = box[:h] / 2.0
      node[:top_left] = quad_tree_node({ x: x, y: y + h, w: w, h: h })
      node[:top_right] = quad_tree_node({ x: x + w, y: y + h, w: w, h: h })
      node[:bottom_left] = quad_tree_node({ x: x, y: y, w: w, h: h })
      node[:bottom_right] = quad_tree_node({ x: x + w, y: y, w: w, h: h })
    end

    def self.quad_tree_insert(node, r, depth)
      if node[:top_left]
        child = quad_tree_child_for(node, r)
        return quad_tree_insert(child, r, depth + 1) if child
      end
      node[:rects] << r
      return if node[:top_left] || depth >= QUAD_TREE_MAX_DEPTH
      return if node[:rects].length <= QUAD_TREE_NODE_CAPACITY

      # Split, and move down every rectangle a child can take; the rest stay here.
      quad_tree_split(node)
      kept = []
      node[:rects].each do |kept_rect|
        child = quad_tree_child_for(node, kept_rect)
        if child
          quad_tree_insert(child, kept_rect, depth + 1)
        else
          kept << kept_rect
        end
      end
      node[:rects] = kept
    end
  end
end

# Rectangles and entities answer the geometry functions as instance methods too.
Hash.include(YEW::Geometry)
YEW::OpenEntity.include(YEW::Geometry)
YEW::StrictEntity.include(YEW::Geometry)
# The pointer and its click points are rectangles of no size.
[:Mouse, :MousePoint].each { |name| YEW.const_get(name).include(YEW::Geometry) if YEW.const_defined?(name) }
Array.include(YEW::Geometry)
