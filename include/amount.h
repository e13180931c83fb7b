/*
 * amount.h - fixed-point money amount of credits and charges.
 *
 * Both parts carry the sign: -1.5 is i = -1, d = -500000000.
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

#ifdef __cplusplus
}
#endif

#endif
