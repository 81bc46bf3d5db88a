// The vector and matrix functions behind Vec2 ... Mat4, done natively in single precision.
#include "bindings/matrix.h"

#include <math.h>

#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/variable.h>

#include "bindings/ffi.h"
#include "core/game_state.h"
#include "core/ruby_call.h"

// Turns Ruby vectors and matrices, which are Hashes of dedicated classes, into native float
// arrays, computes on them and hands the result back as Ruby objects. A function classifies its
// arguments with kind_of, loads them through read_linear into a Linear, does the arithmetic there
// and passes the Linear to new_linear or store_linear. Vectors keep their numbers under :x, :y, :z
// and :w, while matrices keep row vectors under 0 to 3. The key tables and ffi_game_state are
// shared state filled by ffi_init_matrix, so that has to run before the other functions are used.
static mrb_value component_keys[4]; // :x, :y, :z, :w
static mrb_value row_keys[4];       // 0 .. 3

// The kinds a value can be; each vector or matrix kind carries its size.
enum MatrixKind { MK_OTHER, MK_NUMBER, MK_VEC2, MK_VEC3, MK_VEC4, MK_MAT2, MK_MAT3, MK_MAT4 };

static bool kind_is_vec(MatrixKind k) { return k == MK_VEC2 || k == MK_VEC3 || k == MK_VEC4; }

static bool kind_is_mat(MatrixKind k) { return k == MK_MAT2 || k == MK_MAT3 || k == MK_MAT4; }

// Gives the side length, so MK_MAT3 yields 3 and not 9. Numbers and other values yield 0, which
// turns a loop over their components into a no-op.
static int kind_size(MatrixKind k)
{
    switch (k) {
    case MK_VEC2:
    case MK_MAT2: return 2;
    case MK_VEC3:
    case MK_MAT3: return 3;
    case MK_VEC4:
    case MK_MAT4: return 4;
    default: return 0;
    }
}

// Has to stay in the order of MatrixKind from MK_VEC2 on, because names are picked by subtraction:
// MK_MAT3 - MK_VEC2 is 4, which selects "Mat3".
static const char *const class_names[] = {"Vec2", "Vec3", "Vec4", "Mat2", "Mat3", "Mat4"};

// The cached class of a kind; looked up by name only when start-up has not cached it.
static struct RClass *kind_class(mrb_state *mrb, MatrixKind k)
{
    GameState *gs = ffi_game_state;
    struct RClass *c = NULL;
    switch (k) {
    case MK_VEC2: c = gs->vec2_class; break;
    case MK_VEC3: c = gs->vec3_class; break;
    case MK_VEC4: c = gs->vec4_class; break;
    case MK_MAT2: c = gs->mat2_class; break;
    case MK_MAT3: c = gs->mat3_class; break;
    case MK_MAT4: c = gs->mat4_class; break;
    default: return NULL;
    }
    // The lookup can still come back empty, which is why kind_of, construct and row_class test the
    // result before using it.
    return c ? c : ruby_optional_class(mrb, NULL, class_names[k - MK_VEC2], MRB_TT_CLASS);
}

static MatrixKind kind_of(mrb_state *mrb, mrb_value v)
{
    // Numbers are recognised first, without a class lookup. Anything else that is not a Hash is
    // ruled out next, since vectors and matrices are Hashes underneath.
    if (mrb_integer_p(v) || mrb_float_p(v)) return MK_NUMBER;
    if (!mrb_hash_p(v)) return MK_OTHER;
    static const MatrixKind order[] = {MK_VEC2, MK_VEC3, MK_VEC4, MK_MAT2, MK_MAT3, MK_MAT4};
    for (MatrixKind k : order) {
        struct RClass *c = kind_class(mrb, k);
        // Instances of subclasses match as well, and the first hit in the listed order decides the
        // kind. A class that cannot be found is passed over.
        if (c && mrb_obj_is_kind_of(mrb, v, c)) return k;
    }
    return MK_OTHER;
}

// Gives 0 for whatever is not an Integer or Float, so a vector with a nil component still takes
// part in arithmetic with that component as 0. Large integers lose precision here: 16777217
// becomes 16777216.
static float number_value(mrb_value v)
{
    if (mrb_integer_p(v)) return (float)mrb_integer(v);
    if (mrb_float_p(v)) return (float)mrb_float(v);
    return 0.0f;
}

static mrb_value float_value(mrb_state *mrb, float f) { return mrb_float_value(mrb, (mrb_float)f); }

// A vector or matrix read once into single-precision numbers.
struct Linear {
    // Tells which of the two arrays below holds data. Only one of them is filled, and only up to
    // kind_size(kind), so the remaining entries are indeterminate and must not be read.
    MatrixKind kind;
    float v[4];    // a vector's components
    float m[4][4]; // a matrix's entries, m[row][column]
};

static void read_vec(mrb_state *mrb, mrb_value hash, int n, float *out)
{
    for (int i = 0; i < n; i++)
        out[i] = number_value(mrb_hash_get(mrb, hash, component_keys[i]));
}

// Expects k to be what kind_of returned for obj. Vectors are read directly, while a matrix is read
// as one vector per row, so the :y entry of row 2 lands in m[2][1].
static void read_linear(mrb_state *mrb, mrb_value obj, MatrixKind k, Linear *out)
{
    out->kind = k;
    const int n = kind_size(k);
    if (kind_is_vec(k)) {
        read_vec(mrb, obj, n, out->v);
        return;
    }
    for (int r = 0; r < n; r++) {
        mrb_value row = mrb_hash_get(mrb, obj, row_keys[r]);
        // A row that is not a Hash reads as zeros rather than being dereferenced.
        if (mrb_hash_p(row)) {
            read_vec(mrb, row, n, out->m[r]);
        } else {
            for (int c = 0; c < n; c++)
                out->m[r][c] = 0.0f;
        }
    }
}

// The result is written as a Hash, so a redefined `new` giving anything else is a TypeError.
static mrb_value new_of(mrb_state *mrb, struct RClass *c) { return ruby_new_hash(mrb, c, 0, NULL); }

// Each component is written as a Float, so a vector built from Integers holds Floats once a result
// has been stored into it.
static void store_vec(mrb_state *mrb, mrb_value hash, int n, const float *v)
{
    for (int i = 0; i < n; i++)
        mrb_hash_set(mrb, hash, component_keys[i], float_value(mrb, v[i]));
}

// Rows have the width of their matrix, so a Mat2 is made of Vec2 rows and a Mat3 of Vec3 rows. A
// missing row class raises a NameError here, which spares the callers a NULL check.
static struct RClass *row_class(mrb_state *mrb, MatrixKind mat)
{
    const MatrixKind vec = mat == MK_MAT2 ? MK_VEC2 : mat == MK_MAT3 ? MK_VEC3 : MK_VEC4;
    struct RClass *c = kind_class(mrb, vec);
    if (!c) mrb_raisef(mrb, E_NAME_ERROR, "uninitialized constant %s", class_names[vec - MK_VEC2]);
    return c;
}

// Writes `l` into `obj`, a vector or matrix of l's kind; a matrix gets new row vectors.
static void store_linear(mrb_state *mrb, mrb_value obj, const Linear *l)
{
    const int n = kind_size(l->kind);
    if (kind_is_vec(l->kind)) {
        store_vec(mrb, obj, n, l->v);
        return;
    }
    // Resolved before the first write, so a missing row class raises while obj is still unchanged.
    struct RClass *rc = row_class(mrb, l->kind);
    for (int r = 0; r < n; r++) {
        mrb_value row = new_of(mrb, rc);
        store_vec(mrb, row, n, l->m[r]);
        mrb_hash_set(mrb, obj, row_keys[r], row);
    }
}

// The class comes from the caller. Passing the class of an argument keeps a subclass of Vec2 in
// the result, while passing kind_class gives the plain class.
static mrb_value new_linear(mrb_state *mrb, struct RClass *c, const Linear *l)
{
    mrb_value obj = new_of(mrb, c);
    store_linear(mrb, obj, l);
    return obj;
}

// Sums run left to right, each product and sum rounded to single precision.
static float dot_n(const float *a, const float *b, int n)
{
    // The first product starts the sum instead of a zero, so n has to be at least 1.
    float s = a[0] * b[0];
    for (int i = 1; i < n; i++)
        s = s + a[i] * b[i];
    return s;
}

// out = a · b for n × n matrices.
static void mat_product(const float a[4][4], const float b[4][4], int n, float out[4][4])
{
    // Collected in a temporary because out may be the same storage as a or b. mul_m multiplies
    // into its own running matrix, and writing there directly would overwrite entries that later
    // sums still read.
    float t[4][4];
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            float s = a[i][0] * b[0][j];
            for (int k = 1; k < n; k++)
                s = s + a[i][k] * b[k][j];
            t[i][j] = s;
        }
    }
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            out[i][j] = t[i][j];
}

// ---- Constructors

static mrb_value construct(mrb_state *mrb, MatrixKind k, const char *message)
{
    const mrb_value *argv;
    mrb_int argc;
    mrb_get_args(mrb, "*", &argv, &argc);
    const int n = kind_size(k);
    // A matrix takes its entries row by row as a flat list, so mat3 wants 9 arguments and vec3
    // wants 3. The count is checked before any object is made.
    const mrb_int expected = kind_is_vec(k) ? n : n * n;
    if (argc != expected) mrb_raise(mrb, E_ARGUMENT_ERROR, message);
    struct RClass *c = kind_class(mrb, k);
    if (!c) mrb_raisef(mrb, E_NAME_ERROR, "uninitialized constant %s", class_names[k - MK_VEC2]);
    // The values are kept as given; only the arithmetic converts them.
    mrb_value obj = new_of(mrb, c);
    if (kind_is_vec(k)) {
        for (int i = 0; i < n; i++)
            mrb_hash_set(mrb, obj, component_keys[i], argv[i]);
        return obj;
    }
    struct RClass *rc = row_class(mrb, k);
    for (int r = 0; r < n; r++) {
        mrb_value row = new_of(mrb, rc);
        // Entry i of row r comes from argv[r * n + i]. For mat3, argv[5] is r = 1 and i = 2, so it
        // becomes the :z of row 1.
        for (int i = 0; i < n; i++)
            mrb_hash_set(mrb, row, component_keys[i], argv[r * n + i]);
        mrb_hash_set(mrb, obj, row_keys[r], row);
    }
    return obj;
}

static mrb_value vec2_m(mrb_state *mrb, mrb_value)
{
    return construct(mrb, MK_VEC2, "~vec2~ must be given 2 arguments.");
}
static mrb_value vec3_m(mrb_state *mrb, mrb_value)
{
    return construct(mrb, MK_VEC3, "~vec3~ must be given 3 arguments.");
}
static mrb_value vec4_m(mrb_state *mrb, mrb_value)
{
    return construct(mrb, MK_VEC4, "~vec4~ must be given 4 arguments.");
}
static mrb_value mat2_m(mrb_state *mrb, mrb_value)
{
    return construct(mrb, MK_MAT2, "~mat2~ must be given 4 arguments.");
}
static mrb_value mat3_m(mrb_state *mrb, mrb_value)
{
    return construct(mrb, MK_MAT3, "~mat3~ must be given 9 arguments.");
}
static mrb_value mat4_m(mrb_state *mrb, mrb_value)
{
    return construct(mrb, MK_MAT4, "~mat4~ must be given 16 arguments.");
}

// ---- mul and add

static mrb_value mul_m(mrb_state *mrb, mrb_value)
{
    const mrb_value *argv;
    mrb_int argc;
    mrb_get_args(mrb, "*", &argv, &argc);
    if (argc == 0) return mrb_nil_value();
    // One nil anywhere makes the whole product nil, before any argument is converted. This differs
    // from add, dot and cross, which skip nils.
    for (mrb_int i = 0; i < argc; i++)
        if (mrb_nil_p(argv[i])) return mrb_nil_value();

    // The running value stays native; only the result is written back to Ruby.
    const MatrixKind first = kind_of(mrb, argv[0]);
    Linear r;
    float scalar = 0.0f;
    // Decides between the two scalar results: mul(3) gives back the Integer 3 itself, while mul(2,
    // 3) gives the new Float 6.0.
    bool scalar_made = false; // the running value is a new Float rather than argv[0] itself
    if (kind_is_vec(first) || kind_is_mat(first)) {
        read_linear(mrb, argv[0], first, &r);
    } else {
        r.kind = first;
        if (first == MK_NUMBER) scalar = number_value(argv[0]);
    }

    for (mrb_int i = 1; i < argc; i++) {
        const MatrixKind ak = kind_of(mrb, argv[i]);
        if (r.kind == MK_NUMBER && ak == MK_NUMBER) {
            scalar = scalar * number_value(argv[i]);
            scalar_made = true;
            continue;
        }
        // A number combines with numbers alone. Scaling a vector or matrix by a number gives nil,
        // in either argument order.
        if (r.kind == MK_OTHER || r.kind == MK_NUMBER || ak == MK_OTHER || ak == MK_NUMBER) return mrb_nil_value();
        Linear a;
        const int n = kind_size(r.kind);
        if (kind_is_vec(r.kind) && kind_is_mat(ak) && kind_size(ak) == n) {
            read_linear(mrb, argv[i], ak, &a);
            // The vector is treated as a column: component k is row k of the matrix times the
            // vector. For (2, 3) and the rows (0, -1) and (1, 0) this gives (-3, 2). The temporary
            // is needed because every row reads the whole old vector.
            float v[4];
            for (int k = 0; k < n; k++)
                v[k] = dot_n(a.m[k], r.v, n);
            for (int k = 0; k < n; k++)
                r.v[k] = v[k];
        } else if (kind_is_mat(r.kind) && ak == r.kind) {
            read_linear(mrb, argv[i], ak, &a);
            // The order depends on the size. For Mat4 the later argument goes on the left, so
            // mul(A, B) is B · A, which matches applying A and then B to a vector. For Mat2 and
            // Mat3 the later argument goes on the right, giving A · B.
            if (r.kind == MK_MAT4) {
                mat_product(a.m, r.m, n, r.m);
            } else {
                mat_product(r.m, a.m, n, r.m);
            }
        } else if (kind_is_vec(r.kind) && ak == r.kind) {
            read_linear(mrb, argv[i], ak, &a);
            for (int k = 0; k < n; k++)
                r.v[k] = r.v[k] * a.v[k];
        } else {
            // Reached by mismatched sizes and by a matrix followed by a vector. A vector has to
            // come before the matrices that transform it.
            return mrb_nil_value();
        }
    }

    if (r.kind == MK_NUMBER) return scalar_made ? float_value(mrb, scalar) : argv[0];
    // Happens with a single argument only, since the loop answers nil as soon as an unsupported
    // kind meets a second one.
    if (r.kind == MK_OTHER) return argv[0];
    // The result takes the class of the first argument, so starting from a subclass instance gives
    // that subclass back.
    return new_linear(mrb, mrb_obj_class(mrb, argv[0]), &r);
}

// Folds the arguments left to right, nils skipped; the first one starts the running
// value itself. `step` gives the next running value, or nil to make the whole call nil.
template <typename Step> static mrb_value fold_non_nil(mrb_state *mrb, Step step)
{
    const mrb_value *argv;
    mrb_int argc;
    mrb_get_args(mrb, "*", &argv, &argc);
    // Nil doubles as "no running value yet", so the first argument that is not nil is adopted
    // without being checked or copied. With one such argument the caller gets that same object
    // back, and with none it gets nil.
    mrb_value r = mrb_nil_value();
    const int arena = mrb_gc_arena_save(mrb);
    for (mrb_int i = 0; i < argc; i++) {
        if (mrb_nil_p(argv[i])) continue;
        if (mrb_nil_p(r)) {
            r = argv[i];
            continue;
        }
        r = step(r, argv[i]);
        if (mrb_nil_p(r)) return r;
        // Only the running value must survive the next step.
        mrb_gc_arena_restore(mrb, arena);
        // Restoring the arena also drops the entry for r, so it has to be protected again
        // afterwards. Done in the other order, the restore would undo the protection.
        mrb_gc_protect(mrb, r);
    }
    return r;
}

static mrb_value add_m(mrb_state *mrb, mrb_value)
{
    return fold_non_nil(mrb, [mrb](mrb_value r, mrb_value arg) {
        const MatrixKind rk = kind_of(mrb, r);
        const MatrixKind ak = kind_of(mrb, arg);
        // Two numbers always add up to a Float, so add(1, 2) is 3.0. Kinds are not mixed: a number
        // with a vector, or a Vec2 with a Vec3, makes the call nil.
        if (rk == MK_NUMBER && ak == MK_NUMBER) return float_value(mrb, number_value(r) + number_value(arg));
        if (!(kind_is_vec(rk) || kind_is_mat(rk)) || ak != rk) return mrb_nil_value();
        Linear a, b;
        read_linear(mrb, r, rk, &a);
        read_linear(mrb, arg, ak, &b);
        const int n = kind_size(rk);
        if (kind_is_vec(rk)) {
            for (int k = 0; k < n; k++)
                a.v[k] = a.v[k] + b.v[k];
        } else {
            for (int row = 0; row < n; row++)
                for (int k = 0; k < n; k++)
                    a.m[row][k] = a.m[row][k] + b.m[row][k];
        }
        return new_linear(mrb, mrb_obj_class(mrb, r), &a);
    });
}

// ---- The other functions

static void normalized(Linear *l)
{
    const int n = kind_size(l->kind);
    bool all_zero = true;
    for (int i = 0; i < n; i++)
        if (l->v[i] != 0.0f) all_zero = false;
    // A zero vector stays zero, because dividing by its length of 0 would give NaN. Writing 0.0
    // also turns a component of -0.0 into plain 0.0.
    if (all_zero) {
        for (int i = 0; i < n; i++)
            l->v[i] = 0.0f;
        return;
    }
    // (3, 4) has length 5 and becomes (0.6, 0.8). The length is taken before the loop, which
    // overwrites the components it was computed from.
    const float length = sqrtf(dot_n(l->v, l->v, n));
    for (int i = 0; i < n; i++)
        l->v[i] = l->v[i] / length;
}

// normalize makes a new vector of the argument's class, normalize! overwrites the argument.
static mrb_value normalize(mrb_state *mrb, bool in_place)
{
    mrb_value v;
    mrb_get_args(mrb, "o", &v);
    const MatrixKind k = kind_of(mrb, v);
    if (!kind_is_vec(k)) return mrb_nil_value();
    Linear l;
    read_linear(mrb, v, k, &l);
    normalized(&l);
    if (!in_place) return new_linear(mrb, mrb_obj_class(mrb, v), &l);
    // Overwrites the components of the caller's own object and returns it, so other references to
    // that vector see the change. The plain version leaves the argument alone.
    store_linear(mrb, v, &l);
    return v;
}

static mrb_value normalize_m(mrb_state *mrb, mrb_value) { return normalize(mrb, false); }
static mrb_value normalize_bang_m(mrb_state *mrb, mrb_value) { return normalize(mrb, true); }

static mrb_value dot_m(mrb_state *mrb, mrb_value)
{
    const mrb_value *argv;
    mrb_int argc;
    mrb_get_args(mrb, "*", &argv, &argc);
    mrb_value held = mrb_nil_value();
    for (mrb_int i = 0; i < argc; i++) {
        if (mrb_nil_p(argv[i])) continue;
        if (mrb_nil_p(held)) {
            held = argv[i];
            continue;
        }
        const MatrixKind a = kind_of(mrb, held), b = kind_of(mrb, argv[i]);
        if (!kind_is_vec(a) || a != b) return mrb_nil_value();
        Linear la, lb;
        read_linear(mrb, held, a, &la);
        read_linear(mrb, argv[i], b, &lb);
        // Returns from inside the loop as soon as a second vector is found, so arguments after the
        // first two that are not nil are not looked at. A lone argument is handed back as it is by
        // the return below.
        return float_value(mrb, dot_n(la.v, lb.v, kind_size(a)));
    }
    return held;
}

static mrb_value cross_m(mrb_state *mrb, mrb_value)
{
    // With more than two vectors the products nest to the left: cross(a, b, c) is (a × b) × c. As
    // an example, (1, 0, 0) × (0, 1, 0) gives (0, 0, 1). A computed result has the plain Vec3
    // class even when the argument was a subclass.
    return fold_non_nil(mrb, [mrb](mrb_value r, mrb_value arg) {
        if (kind_of(mrb, r) != MK_VEC3 || kind_of(mrb, arg) != MK_VEC3) return mrb_nil_value();
        Linear a, b, c;
        read_linear(mrb, r, MK_VEC3, &a);
        read_linear(mrb, arg, MK_VEC3, &b);
        c.kind = MK_VEC3;
        c.v[0] = a.v[1] * b.v[2] - a.v[2] * b.v[1];
        c.v[1] = a.v[2] * b.v[0] - a.v[0] * b.v[2];
        c.v[2] = a.v[0] * b.v[1] - a.v[1] * b.v[0];
        return new_linear(mrb, kind_class(mrb, MK_VEC3), &c);
    });
}

static mrb_value distance_m(mrb_state *mrb, mrb_value)
{
    mrb_value a, b;
    mrb_get_args(mrb, "oo", &a, &b);
    const MatrixKind ka = kind_of(mrb, a), kb = kind_of(mrb, b);
    if (!kind_is_vec(ka) || ka != kb) return mrb_nil_value();
    Linear la, lb;
    read_linear(mrb, a, ka, &la);
    read_linear(mrb, b, kb, &lb);
    // The differences are single precision, but squares and their sum are kept in double and
    // rounded once at the end. (0, 0) and (3, 4) give 9 + 16 = 25 and so 5.0.
    double sum = 0.0;
    for (int i = 0; i < kind_size(ka); i++) {
        const float d = la.v[i] - lb.v[i];
        const double ad = fabs((double)d);
        sum += ad * ad;
    }
    return float_value(mrb, (float)sqrt(sum));
}

// Expands along the first row: each of its entries times the 2 × 2 determinant left without that
// entry's row and column, with signs +, -, +.
static float det3(float a00, float a01, float a02, float a10, float a11, float a12, float a20, float a21, float a22)
{
    return a00 * (a11 * a22 - a12 * a21) - a01 * (a10 * a22 - a12 * a20) + a02 * (a10 * a21 - a11 * a20);
}

static mrb_value determinant_m(mrb_state *mrb, mrb_value)
{
    mrb_value m;
    mrb_get_args(mrb, "o", &m);
    const MatrixKind k = kind_of(mrb, m);
    // Anything that is not a matrix gives 0.0 rather than nil, so the result is a Float for every
    // argument.
    if (!kind_is_mat(k)) return float_value(mrb, 0.0f);
    Linear l;
    read_linear(mrb, m, k, &l);
    const float(*a)[4] = l.m;
    if (k == MK_MAT2) return float_value(mrb, a[0][0] * a[1][1] - a[0][1] * a[1][0]);
    if (k == MK_MAT3) {
        return float_value(mrb, det3(a[0][0], a[0][1], a[0][2], a[1][0], a[1][1], a[1][2], a[2][0], a[2][1], a[2][2]));
    }
    float det = 0.0f;
    for (int j = 0; j < 4; j++) {
        // Expands a Mat4 along row 0. For column j, cols lists the other three columns in rising
        // order, so j = 1 gives 0, 2, 3, and det3 takes those columns from rows 1 to 3. The terms
        // are added for j = 0 and 2 and subtracted for 1 and 3.
        int cols[3], c = 0;
        for (int k2 = 0; k2 < 4; k2++)
            if (k2 != j) cols[c++] = k2;
        const float minor = det3(a[1][cols[0]], a[1][cols[1]], a[1][cols[2]], a[2][cols[0]], a[2][cols[1]],
                                 a[2][cols[2]], a[3][cols[0]], a[3][cols[1]], a[3][cols[2]]);
        const float term = a[0][j] * minor;
        det = j == 0 ? term : (j % 2 ? det - term : det + term);
    }
    return float_value(mrb, det);
}

static mrb_value inverse_m(mrb_state *mrb, mrb_value)
{
    mrb_value m;
    mrb_get_args(mrb, "o", &m);
    const MatrixKind k = kind_of(mrb, m);
    if (k == MK_MAT3) mrb_raise(mrb, E_ARGUMENT_ERROR, "~inverse~ for ~mat3~ not implemented yet.");
    if (k == MK_MAT4) mrb_raise(mrb, E_ARGUMENT_ERROR, "~inverse~ for ~mat4~ not implemented yet.");
    if (k != MK_MAT2) return mrb_nil_value();
    Linear l;
    read_linear(mrb, m, k, &l);
    const float a = l.m[0][0], b = l.m[0][1], c = l.m[1][0], d = l.m[1][1];
    const float det = a * d - b * c;
    // A determinant of exactly 0 means there is no inverse, and the caller gets nil instead of
    // infinities.
    if (det == 0.0f) return mrb_nil_value();
    // Swaps the diagonal, negates the other two entries and scales by 1 / det. The rows (4, 7) and
    // (2, 6) have det = 10 and give (0.6, -0.7) and (-0.2, 0.4).
    const float s = 1.0f / det;
    Linear inv;
    inv.kind = MK_MAT2;
    inv.m[0][0] = d * s;
    inv.m[0][1] = -b * s;
    inv.m[1][0] = -c * s;
    inv.m[1][1] = a * s;
    struct RClass *mc = kind_class(mrb, MK_MAT2);
    return new_linear(mrb, mc, &inv);
}

void ffi_init_matrix(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    static const char *const names[4] = {"x", "y", "z", "w"};
    for (int i = 0; i < 4; i++) {
        component_keys[i] = mrb_symbol_value(mrb_intern_cstr(mrb, names[i]));
        row_keys[i] = mrb_int_value(mrb, i);
    }

    struct RClass *mf = ruby_required_class(mrb, NULL, "MatrixFunctions");

    struct Definition {
        const char *name;
        mrb_func_t func;
        mrb_aspec aspec;
    };
    static const Definition definitions[] = {
        {"vec2", vec2_m, MRB_ARGS_ANY()},
        {"vec3", vec3_m, MRB_ARGS_ANY()},
        {"vec4", vec4_m, MRB_ARGS_ANY()},
        {"mat2", mat2_m, MRB_ARGS_ANY()},
        {"mat3", mat3_m, MRB_ARGS_ANY()},
        {"mat4", mat4_m, MRB_ARGS_ANY()},
        {"mul", mul_m, MRB_ARGS_ANY()},
        {"add", add_m, MRB_ARGS_ANY()},
        {"normalize", normalize_m, MRB_ARGS_REQ(1)},
        {"normalize!", normalize_bang_m, MRB_ARGS_REQ(1)},
        {"dot", dot_m, MRB_ARGS_ANY()},
        {"cross", cross_m, MRB_ARGS_ANY()},
        {"distance", distance_m, MRB_ARGS_REQ(2)},
        {"determinant", determinant_m, MRB_ARGS_REQ(1)},
        {"inverse", inverse_m, MRB_ARGS_REQ(1)},
    };
    for (const Definition &d : definitions)
        mrb_define_module_function(mrb, mf, d.name, d.func, d.aspec);
}
