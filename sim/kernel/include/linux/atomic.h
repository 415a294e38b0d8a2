/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_ATOMIC_H
#define _SIMK_LINUX_ATOMIC_H

/* A plain int wrapped in a struct so that only these helpers touch it, each through a sequentially
   consistent GCC atomic builtin. */
typedef struct {
	int counter;
} atomic_t;

#define ATOMIC_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v)
{
	return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}

static inline void atomic_set(atomic_t *v, int i)
{
	__atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}

static inline int atomic_add_return(int i, atomic_t *v)
{
	/* Returns the value after the addition; atomic_dec_and_test is true when that value reaches
	   exactly 0. */
	return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}

#define atomic_inc(v) ((void)atomic_add_return(1, (v)))
#define atomic_dec(v) ((void)atomic_add_return(-1, (v)))
#define atomic_inc_return(v) atomic_add_return(1, (v))
#define atomic_dec_return(v) atomic_add_return(-1, (v))
#define atomic_dec_and_test(v) (atomic_add_return(-1, (v)) == 0)

static inline int atomic_xchg(atomic_t *v, int i)
{
	return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST);
}

/* Returns the old value; the store happens only when it equalled `old`. */
static inline int atomic_cmpxchg(atomic_t *v, int old, int i)
{
	/* On failure the builtin writes the current value into old, and on success old already equals
	   it, so old is the previous value either way. With counter 5, atomic_cmpxchg(v, 3, 9) returns
	   5 and stores nothing. */
	__atomic_compare_exchange_n(&v->counter, &old, i, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

#endif
