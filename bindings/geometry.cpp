// Rectangle geometry that games run over many rectangles every frame, done natively.
#include "bindings/geometry.h"

#include <math.h>
#include <string.h>

#include <SDL.h>
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "bindings/ffi.h"
#include "core/game_state.h"
#include "core/ruby_call.h"


// Tests rectangles for overlap: two at a time, one against a list or a script-built tree, or all
// members of a list against each other. ffi_init_geometry must run first, because it fills the
// symbol tables that the readers index. The pair tests and searches go through
// geometry_intersects, which reads both rectangles from Ruby at each test and raises on a value
// that is not a number. find_collisions instead reads each rectangle once into plain floats, sorts
// them into a temporary native quad tree and then queries that tree for each element. Reading can
// run Ruby code, which may raise or change a list.
enum GeometryKey {
    GK_X,
    GK_Y,
    GK_W,
    GK_H,
    GK_BOUNDING_BOX,
    GK_TOP_LEFT,
    GK_TOP_RIGHT,
    GK_BOTTOM_LEFT,
    GK_BOTTOM_RIGHT,
    GK_RECTS,
    GK_COUNT
};
// Both tables are indexed by GeometryKey, whose order must match names in ffi_init_geometry. GK_X
// to GK_H must stay consecutive, since intersect_read reaches them as GK_X + i.
static mrb_sym geometry_ids[GK_COUNT];
// Symbols are immediate values in mruby, so keeping them in a static needs no protection from the
// collector.
static mrb_value geometry_keys[GK_COUNT];

// A zero-sized rectangle fits a quadrant at every depth; the descent stops here.
enum { QUAD_TREE_MAX_DEPTH = 16 };
// Script-layer trees are walked recursively; a cycle must not exhaust the stack.
enum { QUAD_TREE_MAX_WALK = 1024 };

static struct RClass *geometry_hash_class(mrb_state *mrb)
{
    // Falls back to the interpreter's own Hash class while the game state has not recorded one.
    return ffi_game_state && ffi_game_state->hash_class ? ffi_game_state->hash_class : mrb->hash_class;
}

// Leaves *out untouched when it returns false, so callers supply their own default. Integers
// beyond 2^24 may be rounded: 16777217 becomes 16777216.
static bool geometry_number(mrb_value v, float *out)
{
    if (mrb_integer_p(v)) {
        *out = (float)mrb_integer(v);
        return true;
    }
    if (mrb_float_p(v)) {
        *out = (float)mrb_float(v);
        return true;
    }
    return false;
}

// ---- Intersect test

struct GeometryRect {
    float x, y, w, h;
};

// Keys of a Hash, methods of anything else; false when a value is not a number.
static bool intersect_read(mrb_state *mrb, mrb_value obj, GeometryRect *r)
{
    // The order of these pointers has to follow GK_X, GK_Y, GK_W, GK_H, because one index selects
    // both the key and the field.
    float *fields[4] = {&r->x, &r->y, &r->w, &r->h};
    bool valid = true;
    const bool is_hash = mrb_hash_p(obj) && mrb_obj_is_kind_of(mrb, obj, geometry_hash_class(mrb));
    for (int i = 0; i < 4; i++) {
        mrb_value v = is_hash ? mrb_hash_get(mrb, obj, geometry_keys[GK_X + i])
                              : ruby_send(mrb, obj, geometry_ids[GK_X + i], 0, NULL);
        if (!geometry_number(v, fields[i])) {
            *fields[i] = 0.0f;
            // Reading goes on after a bad value, so r is filled completely whatever the result. A
            // Hash lookup that yields nil ends up here as well.
            valid = false;
        }
    }
    return valid;
}

static size_t append_text(char *buf, size_t used, size_t cap, const char *text, size_t len)
{
    // Text that does not fit is cut without notice and no NUL is written. With used 1020 and cap
    // 1023, a 10-byte text adds 3 bytes and 1023 is returned; later calls then add nothing.
    if (used >= cap) return used;
    const size_t room = cap - used;
    if (len > room) len = room;
    memcpy(buf + used, text, len);
    return used + len;
}

static size_t append_to_s(mrb_state *mrb, char *buf, size_t used, size_t cap, mrb_value obj)
{
    // The conversion may run the object's own to_s, which can raise; the message buffer is on the
    // stack, so nothing leaks.
    mrb_value s = mrb_obj_as_string(mrb, obj);
    return append_text(buf, used, cap, RSTRING_PTR(s), (size_t)RSTRING_LEN(s));
}

[[noreturn]] static void raise_invalid_rects(mrb_state *mrb, mrb_value one, mrb_value two)
{
    static const char head[] =
        "* ERROR: ~Geometry::intersect_rect~\nI was given arguments that look invalid.\n** rect_one:\n";
    static const char mid[] = "\n** rect_two:\n";
    static const char tail[] =
        "\n** NOTE:\n~intersect_rect?~ must be given two objects that ~respond_to?~ ~:x~, ~:y~, ~:w~, and ~:h~ all "
        "of which must return ~Numeric~ values.";
    enum { MESSAGE_MAX = 1023 };
    char buf[MESSAGE_MAX];
    size_t used = append_text(buf, 0, MESSAGE_MAX, head, sizeof(head) - 1);
    used = append_to_s(mrb, buf, used, MESSAGE_MAX, one);
    used = append_text(buf, used, MESSAGE_MAX, mid, sizeof(mid) - 1);
    used = append_to_s(mrb, buf, used, MESSAGE_MAX, two);
    used = append_text(buf, used, MESSAGE_MAX, tail, sizeof(tail) - 1);
    // A cut message ends on a whole character.
    if (used == MESSAGE_MAX) {
        // Steps back over UTF-8 continuation bytes to just behind the last lead byte. If byte 1021
        // starts a three-byte character and byte 1022 continues it, end becomes 1022.
        size_t end = used;
        while (end > 0 && ((unsigned char)buf[end - 1] & 0xC0) == 0x80)
            end--;
        if (end > 0 && ((unsigned char)buf[end - 1] & 0x80)) {
            const unsigned char lead = (unsigned char)buf[end - 1];
            const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            // Compares the bytes present with the bytes the lead asks for. In that example 1023 -
            // 1021 = 2 is less than 3, so used drops to 1021; a complete character is kept.
            if (used - (end - 1) < need) used = end - 1;
        }
    }
    mrb_exc_raise(mrb, mrb_exc_new(mrb, E_ARGUMENT_ERROR, buf, (mrb_int)used));
    abort(); // not reached: the raise unwinds
}

// An omitted, nil or non-numeric tolerance becomes 0.1, while an explicit 0 is kept.
static float geometry_tolerance(mrb_value v)
{
    float t;
    if (geometry_number(v, &t)) return t;
    return 0.1f;
}

static bool geometry_intersects(mrb_state *mrb, mrb_value one, mrb_value two, float t)
{
    GeometryRect a, b;
    // Both rectangles are read before either is rejected, and a failure reports the two together.
    const bool valid_one = intersect_read(mrb, one, &a);
    const bool valid_two = intersect_read(mrb, two, &b);
    if (!valid_one || !valid_two) raise_invalid_rects(mrb, one, two);
    // The tolerance counts on both edges, so the rectangles must overlap by at least 2t on each
    // axis. With t 0.1 and a spanning 0 to 10, b at x 9.5 passes (9.6 against 9.9), while b at x
    // 10 misses (10.1 against 9.9).
    if (b.x + t > a.x + a.w - t) return false;
    if (a.x + t > b.x + b.w - t) return false;
    if (b.y + t > a.y + a.h - t) return false;
    if (a.y + t > b.y + b.h - t) return false;
    return true;
}

static mrb_value intersect_rect_m(mrb_state *mrb, mrb_value self)
{
    (void)self;
    mrb_value one, two, tol = mrb_nil_value();
    mrb_get_args(mrb, "oo|o", &one, &two, &tol);
    return mrb_bool_value(geometry_intersects(mrb, one, two, geometry_tolerance(tol)));
}

static mrb_value intersect_rect_instance_m(mrb_state *mrb, mrb_value self)
{
    mrb_value two, tol = mrb_nil_value();
    mrb_get_args(mrb, "o|o", &two, &tol);
    return mrb_bool_value(geometry_intersects(mrb, self, two, geometry_tolerance(tol)));
}

static mrb_value find_intersect_rect_m(mrb_state *mrb, mrb_value self)
{
    (void)self;
    mrb_value rect, rects, tol = mrb_nil_value();
    mrb_get_args(mrb, "oo|o", &rect, &rects, &tol);
    // A nil argument means nothing to find, whereas any other list that is not an Array raises a
    // TypeError.
    if (mrb_nil_p(rect) || mrb_nil_p(rects)) return mrb_nil_value();
    mrb_check_type(mrb, rects, MRB_TT_ARRAY);
    const float t = geometry_tolerance(tol);
    const mrb_int count = RARRAY_LEN(rects);
    const int arena = mrb_gc_arena_save(mrb);
    // The readers are Ruby methods and may shrink the list; never read past its end.
    for (mrb_int i = 0; i < count && i < RARRAY_LEN(rects); i++) {
        mrb_value e = RARRAY_PTR(rects)[i];
        // Returns the first hit in list order. There is no identity check, so rect can be returned
        // itself if the list contains it.
        if (geometry_intersects(mrb, rect, e, t)) return e;
        mrb_gc_arena_restore(mrb, arena);
    }
    return mrb_nil_value();
}

// ---- Search of a quad tree built by the script layer

static mrb_value quad_tree_search(mrb_state *mrb, mrb_value node, mrb_value rect, float t, int depth)
{
    // A nil node is a missing child and ends this branch of the recursion.
    if (mrb_nil_p(node) || mrb_nil_p(rect)) return mrb_nil_value();
    mrb_check_type(mrb, node, MRB_TT_HASH);
    // Visited nodes are not remembered, so a cycle shows only as growing depth. Depth 1024 is
    // still searched and 1025 raises.
    if (depth > QUAD_TREE_MAX_WALK) {
        mrb_raise(mrb, E_ARGUMENT_ERROR,
                  "~find_intersect_rect_quad_tree~ was given a tree that is too deep (or holds a cycle).");
    }
    const int arena = mrb_gc_arena_save(mrb);
    // Missing the bounding box rules out the whole subtree. The box is tested with the same
    // tolerance as the rectangles.
    if (!geometry_intersects(mrb, mrb_hash_get(mrb, node, geometry_keys[GK_BOUNDING_BOX]), rect, t)) {
        return mrb_nil_value();
    }
    mrb_gc_arena_restore(mrb, arena);
    mrb_value rects = mrb_hash_get(mrb, node, geometry_keys[GK_RECTS]);
    // A node may have no list of its own; its children are searched all the same.
    if (!mrb_nil_p(rects)) {
        mrb_check_type(mrb, rects, MRB_TT_ARRAY);
        const mrb_int count = RARRAY_LEN(rects);
        for (mrb_int i = 0; i < count && i < RARRAY_LEN(rects); i++) {
            mrb_value e = RARRAY_PTR(rects)[i];
            if (geometry_intersects(mrb, rect, e, t)) return e;
            mrb_gc_arena_restore(mrb, arena);
        }
    }
    // The node's own rectangles come first and then the children in this order, which decides the
    // hit returned when several overlap.
    static const GeometryKey children[4] = {GK_TOP_LEFT, GK_TOP_RIGHT, GK_BOTTOM_LEFT, GK_BOTTOM_RIGHT};
    for (GeometryKey child : children) {
        mrb_value found = quad_tree_search(mrb, mrb_hash_get(mrb, node, geometry_keys[child]), rect, t, depth + 1);
        if (!mrb_nil_p(found)) return found;
        mrb_gc_arena_restore(mrb, arena);
    }
    return mrb_nil_value();
}

static mrb_value find_intersect_rect_quad_tree_m(mrb_state *mrb, mrb_value self)
{
    (void)self;
    mrb_value rect, tree, tol = mrb_nil_value();
    mrb_get_args(mrb, "oo|o", &rect, &tree, &tol);
    return quad_tree_search(mrb, tree, rect, geometry_tolerance(tol), 0);
}

// ---- find_collisions over a native quad tree

struct QuadTreeItem {
    // A plain copy that does not keep the object alive; the list held by find_collisions_m does
    // that.
    mrb_value element;
    float x, y, w, h;
    int32_t next; // the next item kept by the same node, -1 at the end
};

struct QuadTreeNode {
    float x, y, w, h;
    // Links are indexes rather than pointers because the node array can move when it grows.
    int32_t first_item, last_item; // -1 when the node keeps none
    int32_t children;              // index of the first of four consecutive children, -1 until made
};

// The scratch tree; freed however the call ends, a raising reader included.
struct QuadTree {
    // A raise unwinds as a C++ exception, so this destructor also runs when a reader or an
    // allocation fails halfway.
    QuadTreeItem *items = NULL;
    int32_t item_count = 0;
    QuadTreeNode *nodes = NULL;
    int32_t node_count = 0;
    int32_t node_capacity = 0;
    ~QuadTree()
    {
        SDL_free(items);
        SDL_free(nodes);
    }
};

static int32_t quad_tree_add_node(mrb_state *mrb, QuadTree *tree, float x, float y, float w, float h)
{
    if (tree->node_count == tree->node_capacity) {
        // Capacity starts at 64 and doubles, so adding a node may move the array and leave earlier
        // node pointers dangling. If growing fails, the old block stays in tree->nodes for the
        // destructor to free.
        const int64_t capacity = tree->node_capacity ? (int64_t)tree->node_capacity * 2 : 64;
        const int64_t bytes = capacity * (int64_t)sizeof(QuadTreeNode);
        void *grown = capacity <= INT32_MAX ? SDL_realloc(tree->nodes, (size_t)bytes) : NULL;
        if (!grown) mrb_raise(mrb, E_RUNTIME_ERROR, "~find_collisions~ ran out of memory.");
        tree->nodes = (QuadTreeNode *)grown;
        tree->node_capacity = (int32_t)capacity;
    }
    QuadTreeNode *n = &tree->nodes[tree->node_count];
    n->x = x;
    n->y = y;
    n->w = w;
    n->h = h;
    n->first_item = n->last_item = -1;
    n->children = -1;
    return tree->node_count++;
}

static bool quad_contains(const QuadTreeNode *q, const QuadTreeItem *it)
{
    // Edges count as inside. In a node spanning 0 to 100, an item at x 40 with width 20 crosses
    // the middle at 50 and fits neither half, while one at x 50 with width 0 fits both.
    return q->x <= it->x && it->x + it->w <= q->x + q->w && q->y <= it->y && it->y + it->h <= q->y + q->h;
}

static void quad_tree_insert(mrb_state *mrb, QuadTree *tree, int32_t item)
{
    // This pointer stays valid during the descent, since adding nodes reallocates only the node
    // array.
    const QuadTreeItem *it = &tree->items[item];
    int32_t node = 0;
    for (int depth = 0;; depth++) {
        if (depth < QUAD_TREE_MAX_DEPTH) {
            if (tree->nodes[node].children < 0) {
                // Works on a copy because the calls below may move the array that holds this node.
                const QuadTreeNode n = tree->nodes[node];
                const float hw = n.w * 0.5f, hh = n.h * 0.5f;
                const int32_t first = quad_tree_add_node(mrb, tree, n.x, n.y, hw, hh);
                quad_tree_add_node(mrb, tree, n.x + hw, n.y, hw, hh);
                quad_tree_add_node(mrb, tree, n.x, n.y + hh, hw, hh);
                quad_tree_add_node(mrb, tree, n.x + hw, n.y + hh, hw, hh);
                // Storing the first index is enough, as the four nodes were added one after
                // another. It is set only once all four exist.
                tree->nodes[node].children = first;
            }
            int32_t inside = -1;
            // The first quadrant that contains the item wins, so an item on a shared edge is
            // stored once.
            for (int32_t q = 0; q < 4; q++) {
                if (quad_contains(&tree->nodes[tree->nodes[node].children + q], it)) {
                    inside = tree->nodes[node].children + q;
                    break;
                }
            }
            if (inside >= 0) {
                node = inside;
                continue;
            }
        }
        // The item stays at the smallest node reached that holds it, or at the depth limit. The
        // root takes what fits no quadrant without a check of its own.
        QuadTreeNode *keep = &tree->nodes[node];
        tree->items[item].next = -1;
        if (keep->last_item < 0) {
            keep->first_item = item;
        } else {
            tree->items[keep->last_item].next = item;
        }
        // Appending at the tail keeps the items of a node in input order, so a search meets the
        // earlier ones first.
        keep->last_item = item;
        return;
    }
}

static bool boxes_overlap(float ax, float ay, float aw, float ah, float bx, float by, float bw, float bh)
{
    // Touching edges count as overlap and no tolerance applies, unlike in geometry_intersects:
    // spans 0 to 10 and 10 to 20 overlap here.
    return !(ax > bx + bw || bx > ax + aw || ay > by + bh || by > ay + ah);
}

static int32_t quad_tree_find(mrb_state *mrb, const QuadTree *tree, int32_t node, const QuadTreeItem *it)
{
    const QuadTreeNode *n = &tree->nodes[node];
    // Items below a node lie within its bounds, so a miss here skips the whole subtree.
    if (!boxes_overlap(it->x, it->y, it->w, it->h, n->x, n->y, n->w, n->h)) return -1;
    for (int32_t i = n->first_item; i >= 0; i = tree->items[i].next) {
        const QuadTreeItem *other = &tree->items[i];
        // The identity check keeps an element from colliding with itself, even when the same
        // object is listed twice.
        if (boxes_overlap(it->x, it->y, it->w, it->h, other->x, other->y, other->w, other->h) &&
            !mrb_obj_eq(mrb, other->element, it->element)) {
            return i;
        }
    }
    if (n->children < 0) return -1;
    for (int32_t q = 0; q < 4; q++) {
        const int32_t found = quad_tree_find(mrb, tree, n->children + q, it);
        if (found >= 0) return found;
    }
    return -1;
}

static float collision_read(mrb_state *mrb, mrb_value obj, mrb_sym id)
{
    float f;
    // Calls the method on Hash elements too, and turns a value that is not a number into 0 instead
    // of raising as the pair test does.
    return geometry_number(ruby_send(mrb, obj, id, 0, NULL), &f) ? f : 0.0f;
}

static mrb_value find_collisions_m(mrb_state *mrb, mrb_value self)
{
    (void)self;
    mrb_value rects;
    mrb_get_args(mrb, "o", &rects);
    mrb_value result = ruby_new_hash(mrb, geometry_hash_class(mrb), 0, NULL);
    if (mrb_nil_p(rects)) return result;
    mrb_check_type(mrb, rects, MRB_TT_ARRAY);
    if (RARRAY_LEN(rects) == 0) return result;

    // The items hold the elements while the readers run Ruby code; a private copy of
    // the list keeps them alive even if a reader empties the game's Array.
    const mrb_value list = mrb_ary_new_from_values(mrb, RARRAY_LEN(rects), RARRAY_PTR(rects));
    // The result and the list are created before this save, so the restores in the loops below
    // leave them protected.
    const int arena = mrb_gc_arena_save(mrb);
    const mrb_int count = RARRAY_LEN(list);
    // Item indexes are int32_t, so the count is limited before it is used to size the allocation.
    if (count > INT32_MAX / 2) mrb_raise(mrb, E_ARGUMENT_ERROR, "~find_collisions~ was given too many rectangles.");

    QuadTree tree;
    tree.items = (QuadTreeItem *)SDL_malloc((size_t)count * sizeof(QuadTreeItem));
    if (!tree.items) mrb_raise(mrb, E_RUNTIME_ERROR, "~find_collisions~ ran out of memory.");
    for (mrb_int i = 0; i < count; i++) {
        QuadTreeItem *it = &tree.items[i];
        it->element = RARRAY_PTR(list)[i];
        it->x = collision_read(mrb, it->element, geometry_ids[GK_X]);
        it->y = collision_read(mrb, it->element, geometry_ids[GK_Y]);
        it->w = collision_read(mrb, it->element, geometry_ids[GK_W]);
        it->h = collision_read(mrb, it->element, geometry_ids[GK_H]);
        it->next = -1;
        tree.item_count++;
        mrb_gc_arena_restore(mrb, arena);
    }

    // An empty list has already returned, so item 0 exists.
    float min_x = tree.items[0].x, min_y = tree.items[0].y;
    float right = tree.items[0].x + tree.items[0].w, top = tree.items[0].y + tree.items[0].h;
    for (int32_t i = 1; i < tree.item_count; i++) {
        const QuadTreeItem *it = &tree.items[i];
        if (it->x < min_x) min_x = it->x;
        if (it->y < min_y) min_y = it->y;
        if (it->x + it->w > right) right = it->x + it->w;
        if (it->y + it->h > top) top = it->y + it->h;
    }
    // The sum of absolute values is never less than right - min_x, so the root reaches every item,
    // often with room to spare: -10 and 20 give exactly 30, while 10 and 30 give 40 where 20 would
    // do.
    const float root_w = (float)(fabs((double)min_x) + fabs((double)right));
    const float root_h = (float)(fabs((double)min_y) + fabs((double)top));
    // The root must be the first node added, since insertion and search both start at index 0.
    quad_tree_add_node(mrb, &tree, min_x, min_y, root_w, root_h);
    for (int32_t i = 0; i < tree.item_count; i++)
        quad_tree_insert(mrb, &tree, i);

    // Searching starts only after all items are inserted, so an overlapping pair is found from
    // both sides: if only A and B overlap, the result maps A to B and B to A.
    for (int32_t i = 0; i < tree.item_count; i++) {
        const int32_t found = quad_tree_find(mrb, &tree, 0, &tree.items[i]);
        // An element gets one partner even if it overlaps several, and one without a hit has no
        // entry.
        if (found >= 0) mrb_hash_set(mrb, result, tree.items[i].element, tree.items[found].element);
        mrb_gc_arena_restore(mrb, arena);
    }
    return result;
}

void ffi_init_geometry(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    static const char *const names[GK_COUNT] = {
        "x", "y", "w", "h", "bounding_box", "top_left", "top_right", "bottom_left", "bottom_right", "rects"};
    for (int i = 0; i < GK_COUNT; i++) {
        geometry_ids[i] = mrb_intern_cstr(mrb, names[i]);
        geometry_keys[i] = mrb_symbol_value(geometry_ids[i]);
    }

    struct RClass *yew = gs->yew_module ? gs->yew_module : ruby_required_class(mrb, NULL, "YEW");
    struct RClass *geometry = ruby_required_class(mrb, yew, "Geometry");
    gs->geometry_module = geometry;

    mrb_define_module_function(mrb, geometry, "find_collisions", find_collisions_m, MRB_ARGS_REQ(1));
    mrb_define_module_function(mrb, geometry, "intersect_rect?", intersect_rect_m, MRB_ARGS_ARG(2, 1));
    // The instance form tests its receiver against the argument.
    mrb_define_method(mrb, geometry, "intersect_rect?", intersect_rect_instance_m, MRB_ARGS_ARG(1, 1));
    mrb_define_module_function(mrb, geometry, "find_intersect_rect", find_intersect_rect_m, MRB_ARGS_ARG(2, 1));
    mrb_define_module_function(mrb, geometry, "find_intersect_rect?", find_intersect_rect_m, MRB_ARGS_ARG(2, 1));
    mrb_define_module_function(mrb, geometry, "find_intersect_rect_quad_tree", find_intersect_rect_quad_tree_m,
                               MRB_ARGS_ARG(2, 1));
}
