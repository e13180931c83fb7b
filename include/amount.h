/*
 * amount.h - fixed-point money amount of credits and charges.
 *
 * Both parts carry the sign: -1.5 is i = -1, d = -500000000. Arithmetic
 * goes through the total in billionths, so it is exact and both parts of
 * a result always share the total's sign.
 */
#ifndef QUZ_AMOUNT_H
#define QUZ_AMOUNT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct amount_t {
  int i; /* integer part */
  int d; /* fraction in billionths */
} amount_t;

typedef struct vbuf_t vbuf_t;

/* Parses a decimal amount ("12", "-3.25", at most 9 fraction digits).
 * 0 on success (a NULL text gives zero), -1 for a NULL amount, an integer
 * part outside the int range or more than 9 characters after the point. */
int amount_parseptr(amount_t *amount, const char *text);
int amount_parse(amount_t *amount, const vbuf_t *vbuf);
void amount_neg(amount_t *amount);
/* sum += amount, exactly (in billionths, 64 bits). */
void amount_add(amount_t *sum, const amount_t *amount);
/* result = amount x factor; zero for a NULL amount or a factor 0. */
void amount_multiply(const amount_t *amount, int factor, amount_t *result);
/* -1, 0 or 1 comparing the amount with (i, d); 0 for NULL. */
int amount_cmp(const amount_t *amount, int i, int d);

#ifdef __cplusplus
}
#endif

#endif
