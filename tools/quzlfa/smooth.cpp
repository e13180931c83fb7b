/*
 * smooth.cpp - the latency model of quzlfa.
 *
 * The model works on y = log(1 + latency): a level that follows the
 * samples at a learning rate, plus four additive factors picked by the
 * response's hour and the request's data coding, ESM class and registered
 * delivery. After each step the factors that grew beyond alpha/10 are
 * re-centred on zero and their mean moves into the level, so the level
 * keeps carrying what all traffic shares.
 *
 * Instance models also feed the latency with the factors taken out into a
 * cascade of eight median-of-five stages; stage k takes one value for
 * every 5^k samples, so a fast stage compared with a slow one tells when
 * traffic has turned slow, and the spread of the deep stages tells
 * whether it has settled again.
 */
#include "quzlfa.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

void smooth_init(smooth_t *m, double rate)
{
  if (m == nullptr)
    return;
  m->alpha = rate > 0.9 ? 0.9 : rate;
  m->alpha_target = rate;
  m->expected = -1.0;
  for (auto &row : m->factors)
    for (double &f : row)
      f = 0.0;
  for (median_t &st : m->median) {
    st.filled = 0;
    st.next_ix = 0;
    st.current = -1.0;
    for (int i = 0; i < 9; i++)
      st.values[i] = st.values2[i] = 0.0;
  }
}

int median_update(median_t *stage, double value)
{
  if (stage == nullptr)
    return 0;
  stage->values[stage->next_ix] = value;
  int completed = 0;
  if (++stage->next_ix == 5) {
    stage->next_ix = 0;
    stage->filled = 1;
    completed = 1;
  }
  if (stage->filled) {
    std::copy(stage->values, stage->values + 5, stage->values2);
    std::sort(stage->values2, stage->values2 + 5);
    stage->current = stage->values2[2];
  }
  return completed;
}

double smooth_normalize(smooth_t *m)
{
  // Every factor may be selected (all 1,024 of them), so no selection can
  // outgrow its table.
  double limit = m->alpha / 10.0;
  double *selected[4 * 256];
  int n = 0;
  double sum = 0.0;
  for (auto &row : m->factors)
    for (double &f : row)
      if (f < -limit || f > limit) {
        selected[n++] = &f;
        sum += f;
      }
  if (n < 5)
    return 0.0;
  double mean = sum / n;
  for (int i = 0; i < n; i++)
    *selected[i] -= mean;
  return 4.0 * mean;
}

namespace {

void feed_cascade(smooth_t *m, double value)
{
  int deepest = 0;
  bool completed = median_update(&m->median[0], value) != 0;
  for (int k = 0; completed && k <= 6; k++) {
    completed = median_update(&m->median[k + 1], m->median[k].current) != 0;
    deepest = k + 1;
  }
  if (deepest >= 3) {
    fprintf(lfa_stream(), "%s: medians: %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f\n", "smooth_update",
           m->median[0].current, m->median[1].current, m->median[2].current, m->median[3].current,
           m->median[4].current, m->median[5].current, m->median[6].current);
  }
}

} // namespace

void smooth_update(smooth_t *m, int64_t v, const pdu_t *request, const pdu_t *response,
                   int with_medians)
{
  if (m == nullptr || request == nullptr || response == nullptr || v < 0)
    return;
  double y = std::log1p(static_cast<double>(v));
  if (m->expected < 0.0) {
    m->expected = y;
    return;
  }
  int hour = response->tm.tm_hour >= 0 && response->tm.tm_hour < 24 ? response->tm.tm_hour : 0;
  double *f[4] = {&m->factors[0][hour], &m->factors[1][request->data_coding & 0xff],
                  &m->factors[2][request->esm_class & 0xff],
                  &m->factors[3][request->registered_delivery & 0xff]};
  double old[4] = {*f[0], *f[1], *f[2], *f[3]};
  double S = old[0] + old[1] + old[2] + old[3];
  if (m->alpha > m->alpha_target)
    m->alpha = std::max(0.9 * m->alpha, m->alpha_target);
  double r = y - S;
  double L = m->alpha * r + (1.0 - m->alpha) * m->expected;
  for (int i = 0; i < 4; i++)
    *f[i] = 0.1 * (y - (S - old[i] + L)) + 0.9 * old[i];
  double shift = smooth_normalize(m);
  if (with_medians)
    feed_cascade(m, std::expm1(r));
  m->expected = L + shift;
}

int smooth_stable(const smooth_t *m)
{
  if (m == nullptr)
    return 1;
  bool examined = false;
  double lo = 0.0, hi = 0.0;
  for (int k = 2; k < SMOOTH_STAGES && m->median[k].filled; k++) {
    const median_t &st = m->median[k];
    double smallest = *std::min_element(st.values, st.values + 5);
    double largest = *std::max_element(st.values, st.values + 5);
    if (largest > 2.0 * smallest)
      return 0;
    if (!examined || smallest < lo)
      lo = smallest;
    if (!examined || largest > hi)
      hi = largest;
    examined = true;
  }
  if (!examined)
    return 1;
  double quota = hi / lo;
  fprintf(lfa_stream(), "%s: quota %.2f\n", "smooth_stable", quota);
  return quota <= 2.0;
}

void smooth_report(const smooth_t *m, const char *direction)
{
  if (m == nullptr || m->expected < 0.0)
    return;
  fprintf(lfa_stream(), "%s: adjustments for %s traffic, with base level %.2f\n", "smooth_report", direction,
         m->expected);
  for (int h = 0; h < 24; h++)
    fprintf(lfa_stream(), "hour %2d: %.2f\n", h, m->factors[0][h]);
  static const char *const rows[] = {nullptr, "data_coding", "esm_class", "registered_delivery"};
  for (int row = 1; row < 4; row++)
    for (int i = 0; i < 256; i++) {
      double f = m->factors[row][i];
      if (f < -0.001 || f > 0.001)
        fprintf(lfa_stream(), "%s %3d: %.2f\n", rows[row], i, f);
    }
}
