/*
 * Random numbers for the script layer: each Random owns one Mersenne Twister
 * (MT19937, the 2002 reference algorithm), Random::DEFAULT backs rand and srand,
 * and Array gains shuffle, shuffle! and sample.
 *
 * Input recording and replay re-seed Random::DEFAULT and expect the same
 * numbers back, so every draw here must follow the reference stream exactly.
 */
#include <stdint.h>
#include <time.h>

#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/data.h>
#include <mruby/numeric.h>
#include <mruby/variable.h>

#define MT_N 624
#define MT_M 397
#define MT_MATRIX_A 0x9908b0dfUL
#define MT_UPPER_MASK 0x80000000UL
#define MT_LOWER_MASK 0x7fffffffUL

/* mti == MT_N + 1: never seeded; mti == MT_N: the words are used up. */
typedef struct mt_state {
  uint32_t mt[MT_N];
  int32_t mti;
  union {
    uint32_t int_;
    double double_;
  } gen;
  mrb_int seed;
  mrb_bool has_seed;
} mt_state;

static void mt_state_free(mrb_state *mrb, void *p) { mrb_free(mrb, p); }

static const struct mrb_data_type mt_state_type = {"$mrb_i_mt_state", mt_state_free};

void mrb_random_init_genrand(mt_state *t, unsigned long s)
{
  int i;
  t->mt[0] = (uint32_t)(s & 0xffffffffUL);
  for (i = 1; i < MT_N; i++) {
    t->mt[i] = (uint32_t)(1812433253UL * (t->mt[i - 1] ^ (t->mt[i - 1] >> 30)) + (uint32_t)i);
  }
  t->mti = MT_N;
}

unsigned long mrb_random_genrand_int32(mt_state *t)
{
  static const uint32_t mag01[2] = {0x0UL, MT_MATRIX_A};
  uint32_t y;

  if (t->mti >= MT_N) {
    int kk;
    if (t->mti == MT_N + 1) mrb_random_init_genrand(t, 5489UL);
    for (kk = 0; kk < MT_N - MT_M; kk++) {
      y = (t->mt[kk] & MT_UPPER_MASK) | (t->mt[kk + 1] & MT_LOWER_MASK);
      t->mt[kk] = t->mt[kk + MT_M] ^ (y >> 1) ^ mag01[y & 0x1UL];
    }
    for (; kk < MT_N - 1; kk++) {
      y = (t->mt[kk] & MT_UPPER_MASK) | (t->mt[kk + 1] & MT_LOWER_MASK);
      t->mt[kk] = t->mt[kk + (MT_M - MT_N)] ^ (y >> 1) ^ mag01[y & 0x1UL];
    }
    y = (t->mt[MT_N - 1] & MT_UPPER_MASK) | (t->mt[0] & MT_LOWER_MASK);
    t->mt[MT_N - 1] = t->mt[MT_M - 1] ^ (y >> 1) ^ mag01[y & 0x1UL];
    t->mti = 0;
  }

  y = t->mt[t->mti++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680UL;
  y ^= (y << 15) & 0xefc60000UL;
  y ^= (y >> 18);
  t->gen.int_ = y;
  return y;
}

double mrb_random_genrand_real1(mt_state *t)
{
  mrb_random_genrand_int32(t);
  t->gen.double_ = t->gen.int_ * (1.0 / 4294967295.0);
  return t->gen.double_;
}

/* nil stays nil, a Float is truncated, anything else but an Integer is refused;
   the result is never negative. */
static mrb_value random_arg(mrb_state *mrb, mrb_value arg)
{
  mrb_int n;
  if (mrb_nil_p(arg)) return arg;
  if (mrb_float_p(arg)) {
    arg = mrb_float_to_integer(mrb, arg);
  }
  else if (!mrb_integer_p(arg)) {
    mrb_raisef(mrb, E_TYPE_ERROR, "can't convert %Y to Integer", arg);
  }
  n = mrb_integer(arg);
  if (n < 0) {
    /* The most negative Integer has no positive twin; its magnitude's low 32
       bits (all zero) still seed the same way, so it is kept as it is. */
    if (n != MRB_INT_MIN) n = -n;
    return mrb_int_value(mrb, n);
  }
  return arg;
}

static mt_state *random_state(mrb_state *mrb, mrb_value obj)
{
  mrb_data_check_type(mrb, obj, &mt_state_type);
  return (mt_state *)DATA_PTR(obj);
}

static mrb_value random_default(mrb_state *mrb)
{
  struct RClass *c = mrb_class_get(mrb, "Random");
  return mrb_const_get(mrb, mrb_obj_value(c), mrb_intern_lit(mrb, "DEFAULT"));
}

static mrb_int random_srand(mrb_state *mrb, mt_state *t, mrb_value seed)
{
  mrb_int old = t->seed;
  mrb_int s;
  seed = random_arg(mrb, seed);
  if (mrb_nil_p(seed)) {
    s = (mrb_int)time(NULL) + (mrb_int)mrb_random_genrand_int32(t);
  }
  else {
    s = mrb_integer(seed);
  }
  mrb_random_init_genrand(t, (unsigned long)((uint64_t)s & 0xffffffffULL));
  t->seed = s;
  t->has_seed = TRUE;
  return old;
}

static mrb_value random_rand(mrb_state *mrb, mt_state *t, mrb_value max)
{
  uint64_t limit;
  uint32_t r;
  max = random_arg(mrb, max);
  if (mrb_nil_p(max) || mrb_integer(max) == 0) {
    return mrb_float_value(mrb, mrb_random_genrand_real1(t));
  }
  limit = (uint64_t)mrb_integer(max);
  r = (uint32_t)mrb_random_genrand_int32(t);
  return mrb_int_value(mrb, (mrb_int)(r % limit));
}

static mrb_value random_initialize_m(mrb_state *mrb, mrb_value self)
{
  mrb_value seed = mrb_nil_value();
  mt_state *t;
  mrb_get_args(mrb, "|o", &seed);

  t = (mt_state *)mrb_data_check_get_ptr(mrb, self, &mt_state_type);
  if (!t) {
    /* A fresh state never seeded: an unseeded srand draws its first output from 5489. */
    t = (mt_state *)mrb_malloc(mrb, sizeof(mt_state));
    t->mti = MT_N + 1;
    t->gen.int_ = 0;
    t->seed = 0;
    t->has_seed = FALSE;
    DATA_PTR(self) = t;
    DATA_TYPE(self) = &mt_state_type;
  }
  random_srand(mrb, t, seed);
  return self;
}

static mrb_value random_rand_m(mrb_state *mrb, mrb_value self)
{
  mrb_value max = mrb_nil_value();
  mt_state *t = random_state(mrb, self);
  mrb_get_args(mrb, "|o", &max);
  return random_rand(mrb, t, max);
}

static mrb_value random_srand_m(mrb_state *mrb, mrb_value self)
{
  mrb_value seed = mrb_nil_value();
  mt_state *t = random_state(mrb, self);
  mrb_get_args(mrb, "|o", &seed);
  return mrb_int_value(mrb, random_srand(mrb, t, seed));
}

static mrb_value kernel_rand_m(mrb_state *mrb, mrb_value self)
{
  mrb_value max = mrb_nil_value();
  (void)self;
  mrb_get_args(mrb, "|o", &max);
  return random_rand(mrb, random_state(mrb, random_default(mrb)), max);
}

static mrb_value kernel_srand_m(mrb_state *mrb, mrb_value self)
{
  mrb_value seed = mrb_nil_value();
  (void)self;
  mrb_get_args(mrb, "|o", &seed);
  return mrb_int_value(mrb, random_srand(mrb, random_state(mrb, random_default(mrb)), seed));
}

/* The generator argument of the Array methods: absent or nil means Random::DEFAULT. */
static mt_state *random_arg_state(mrb_state *mrb, mrb_value gen)
{
  if (mrb_nil_p(gen)) gen = random_default(mrb);
  return random_state(mrb, gen);
}

/* Each position from the end swaps with any position of the whole Array, not only the
 * ones not yet fixed (so this is not Fisher-Yates): seeded shuffles in saved replays and
 * generated levels depend on exactly these orders and this number of draws. */
static void shuffle_in_place(mrb_state *mrb, mrb_value ary, mt_state *t)
{
  mrb_int i;
  mrb_ary_modify(mrb, mrb_ary_ptr(ary));
  for (i = RARRAY_LEN(ary) - 1; i > 0; i--) {
    mrb_value *p = RARRAY_PTR(ary);
    mrb_int j = (mrb_int)(mrb_random_genrand_int32(t) % (uint64_t)RARRAY_LEN(ary));
    mrb_value tmp = p[i];
    p[i] = p[j];
    p[j] = tmp;
  }
}

static mrb_value ary_shuffle_bang_m(mrb_state *mrb, mrb_value self)
{
  mrb_value gen = mrb_nil_value();
  if (RARRAY_LEN(self) < 2) return self;
  mrb_get_args(mrb, "|o", &gen);
  shuffle_in_place(mrb, self, random_arg_state(mrb, gen));
  return self;
}

static mrb_value ary_shuffle_m(mrb_state *mrb, mrb_value self)
{
  mrb_value gen = mrb_nil_value();
  mrb_value copy;
  mrb_get_args(mrb, "|o", &gen);
  copy = mrb_ary_new_from_values(mrb, RARRAY_LEN(self), RARRAY_PTR(self));
  if (RARRAY_LEN(copy) < 2) return copy;
  shuffle_in_place(mrb, copy, random_arg_state(mrb, gen));
  return copy;
}

/* sample -> one element or nil; sample(n) -> up to n distinct positions, in draw order. */
static mrb_value ary_sample_m(mrb_state *mrb, mrb_value self)
{
  mrb_value count = mrb_nil_value(), gen = mrb_nil_value(), result;
  mrb_int len, n, i;
  mt_state *t;
  mrb_get_args(mrb, "|oo", &count, &gen);
  if (!mrb_nil_p(count) && mrb_data_p(count) && DATA_TYPE(count) == &mt_state_type && mrb_nil_p(gen)) {
    gen = count;
    count = mrb_nil_value();
  }
  t = random_arg_state(mrb, gen);
  len = RARRAY_LEN(self);
  if (mrb_nil_p(count)) {
    if (len == 0) return mrb_nil_value();
    return RARRAY_PTR(self)[mrb_random_genrand_int32(t) % (uint64_t)len];
  }
  if (mrb_float_p(count)) count = mrb_float_to_integer(mrb, count);
  if (!mrb_integer_p(count)) mrb_raisef(mrb, E_TYPE_ERROR, "can't convert %Y to Integer", count);
  n = mrb_integer(count);
  if (n < 0) mrb_raise(mrb, E_ARGUMENT_ERROR, "negative sample number");
  if (n > len) n = len;
  /* A partial shuffle of a copy: its first n positions are the sample. */
  result = mrb_ary_new_from_values(mrb, len, RARRAY_PTR(self));
  for (i = 0; i < n; i++) {
    mrb_value *p = RARRAY_PTR(result);
    mrb_int j = i + (mrb_int)(mrb_random_genrand_int32(t) % (uint64_t)(len - i));
    mrb_value tmp = p[i];
    p[i] = p[j];
    p[j] = tmp;
  }
  mrb_ary_resize(mrb, result, n);
  return result;
}

void mrb_mruby_random_gem_init(mrb_state *mrb)
{
  struct RClass *random;
  struct RClass *array = mrb->array_class;

  mrb_define_method(mrb, mrb->kernel_module, "rand", kernel_rand_m, MRB_ARGS_OPT(1));
  mrb_define_method(mrb, mrb->kernel_module, "srand", kernel_srand_m, MRB_ARGS_OPT(1));

  random = mrb_define_class(mrb, "Random", mrb->object_class);
  MRB_SET_INSTANCE_TT(random, MRB_TT_DATA);
  mrb_define_class_method(mrb, random, "rand", kernel_rand_m, MRB_ARGS_OPT(1));
  mrb_define_class_method(mrb, random, "srand", kernel_srand_m, MRB_ARGS_OPT(1));

  mrb_define_method(mrb, random, "initialize", random_initialize_m, MRB_ARGS_OPT(1));
  mrb_define_method(mrb, random, "rand", random_rand_m, MRB_ARGS_OPT(1));
  mrb_define_method(mrb, random, "srand", random_srand_m, MRB_ARGS_OPT(1));

  mrb_define_method(mrb, array, "shuffle", ary_shuffle_m, MRB_ARGS_OPT(1));
  mrb_define_method(mrb, array, "shuffle!", ary_shuffle_bang_m, MRB_ARGS_OPT(1));
  mrb_define_method(mrb, array, "sample", ary_sample_m, MRB_ARGS_OPT(2));

  mrb_define_const(mrb, random, "DEFAULT", mrb_obj_new(mrb, random, 0, NULL));
}

void mrb_mruby_random_gem_final(mrb_state *mrb)
{
  (void)mrb;
}
