/*
 * connector_notify.cpp - notifiers: short text messages to an operator
 * when an instance changes state, when the queue grows past a threshold,
 * or when a flood to one destination is stopped.
 *
 * A connector's `notifiers` list is indexed by notifier type; each entry
 * is a list of notifier_t or NULL. Each notifier fires at most once per
 * interval: its lock makes the test and set of `not_before` atomic, and is
 * released while the notification is routed, so that routing (which may
 * queue on a connector with notifiers of its own) never runs under it.
 */
#include "registry/registry.h"
#include "intake.h"
#include "connector_notify.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "scoped.h"
#include "queuetype.h"
#include "xtime.h"

namespace {

void default_now(struct timeval *tv)
{
  xgettime2(&tv->tv_sec, &tv->tv_usec);
}

std::atomic<void (*)(struct timeval *)> g_now{default_now};
std::atomic<void (*)(notifier_t *, connectorchild_t *, const char *)> g_send{notifier_notify};

// The scanner over one NOTIFY value. Each step logs its own error.
class NotifyParser {
public:
  explicit NotifyParser(const char *text) : text_(text), p_(text) {}

  notifier_t *parse(notifier_type_t *type)
  {
    notifier_t *n = notifier_create();
    if (!parse_into(n, type)) {
      notifier_free(n);
      return nullptr;
    }
    xlog(XF_GENERAL + XL_DEBUG2, "%s: notifier at %p has type %d (value %d) and interval %d, notify via `%s' to `%s'\n",
         "notifier_create_from_str", (void *)n, (int)*type, n->value, n->interval, vbuf_notnull(&n->connector),
         vbuf_notnull(&n->destaddr));
    return n;
  }

private:
  bool missing()
  {
    xlog(XF_GENERAL + XL_ERROR, "%s: notifier config `%s' missing one or more fields\n", "notifier_create_from_str",
         text_);
    return false;
  }

  bool invalid_separator()
  {
    xlog(XF_GENERAL + XL_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", "notifier_create_from_str",
         *p_, text_);
    return false;
  }

  // Decimal digits into *value; false (logged) for a number beyond an int.
  bool number(long long limit, int *value)
  {
    long long v = 0;
    while (isdigit((unsigned char)*p_)) {
      v = v * 10 + (*p_ - '0');
      if (v > limit) {
        xlog(XF_GENERAL + XL_ERROR, "%s: number too large in `%s'\n", "notifier_create_from_str", text_);
        return false;
      }
      p_++;
    }
    *value = (int)v;
    return true;
  }

  // Characters up to one of the stop characters (or the end) into out.
  void field(const char *stops, vbuf_t *out)
  {
    const char *start = p_;
    while (*p_ != '\0' && strchr(stops, *p_) == nullptr)
      p_++;
    vbuf_append2(out, start, (int)(p_ - start));
  }

  bool parse_into(notifier_t *n, notifier_type_t *type)
  {
    const char *word = p_;
    while (isalpha((unsigned char)*p_))
      p_++;
    std::string w(word, (size_t)(p_ - word));
    if (*p_ == ':' && w == "STATECHANGE") {
      *type = NOTIFIER_STATE_CHANGE;
    } else if (*p_ == ':' && w == "FLOOD") {
      *type = NOTIFIER_FLOOD;
    } else if (*p_ == '>' && w == "QUEUESIZE") {
      *type = NOTIFIER_QUEUE_SIZE_OVER;
    } else {
      xlog(XF_GENERAL + XL_ERROR, "%s: unknown notifier type `%.*s'\n", "notifier_create_from_str",
           (int)(p_ - word), word);
      return false;
    }
    p_++;

    if (*type == NOTIFIER_QUEUE_SIZE_OVER) {
      if (!number(INT_MAX, &n->value))
        return false;
      if (*p_ == '\0')
        return missing();
      if (*p_ != ':')
        return invalid_separator();
      p_++;
    }

    int count = 0;
    if (!number(INT_MAX / 60, &count))
      return false;
    int unit = 1;
    if (isalpha((unsigned char)*p_)) {
      if (*p_ == 'm') {
        unit = 60;
      } else if (*p_ != 's') {
        xlog(XF_GENERAL + XL_ERROR, "%s: unknown time unit %c in `%s'\n", "notifier_create_from_str", *p_, text_);
        return false;
      }
      p_++;
    }
    if (*p_ == '\0')
      return missing();
    if (*p_ != ':')
      return invalid_separator();
    p_++;
    n->interval = count * unit;

    field(":", &n->connector);
    if (*p_ == '\0')
      return missing();
    p_++;
    field(":", &n->destaddr);
    if (*p_ == '\0')
      return true;
    p_++;

    // KEY=value items, comma-separated, to the end.
    for (;;) {
      const char *name = p_;
      while (isalnum((unsigned char)*p_) || *p_ == '_')
        p_++;
      if (*p_ == '\0')
        return missing();
      if (*p_ != '=') {
        xlog(XF_GENERAL + XL_ERROR, "%s: invalid character `%c' in option name in `%s'\n",
             "notifier_create_from_str", *p_, text_);
        return false;
      }
      std::string key(name, (size_t)(p_ - name));
      yrp_kwh_t *kwh = yrp_getkwh(key.c_str());
      if (kwh == nullptr || yrp_issystemkwh(kwh)) {
        xlog(XF_GENERAL + XL_ERROR, "%s: invalid option name `%s'\n", "notifier_create_from_str", key.c_str());
        return false;
      }
      p_++;
      const char *value = p_;
      while (*p_ != '\0' && *p_ != ',')
        p_++;
      yrp_option_add2(&n->oh, kwh->key, value, (int)(p_ - value));
      if (*p_ == '\0')
        return true;
      p_++;
    }
  }

  const char *text_;
  const char *p_;
};

// The user name of an incoming instance's session; "" otherwise.
std::string session_user(connectorchild_t *cc)
{
  if (cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_INCOMING)
    return "";
  mutex_guard hold(cc->userlock);
  return vbuf_notnull(&cc->username);
}

// The notifiers of one type of the instance's connector, or NULL.
pbuf_t *notifiers_of(connectorchild_t *cc, notifier_type_t type)
{
  if (cc == nullptr || cc->connector == nullptr)
    return nullptr;
  return static_cast<pbuf_t *>(pbuf_getat(cc->connector->notifiers, (int)type));
}

// Runs fire(notifier) for every notifier of the list that is due, under
// its lock, after moving its next time on by its interval.
template <typename Fire, typename Due> void fire_due(pbuf_t *list, Due due, Fire fire)
{
  struct timeval now;
  g_now.load()(&now);
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *n = static_cast<notifier_t *>(pbuf_getat(list, i));
    if (n == nullptr)
      continue;
    mutex_guard hold(n->lock);
    if (!timercmp(&n->not_before, &now, <) || !due(n))
      continue;
    n->not_before = now;
    n->not_before.tv_sec += n->interval;
    fire(n);
  }
}

} // namespace

extern "C" {

notifier_t *notifier_create(void)
{
  auto *n = static_cast<notifier_t *>(kjo_calloc(1, sizeof(notifier_t)));
  n->lock = mutex_create2(__func__);
  vbuf_init0(&n->connector);
  vbuf_init0(&n->destaddr);
  yrp_oh_init(&n->oh, 4);
  return n;
}

void notifier_free(void *notifier)
{
  auto *n = static_cast<notifier_t *>(notifier);
  if (n == nullptr)
    return;
  mutex_destroy(n->lock);
  vbuf_freeptr(&n->connector);
  vbuf_freeptr(&n->destaddr);
  yrp_oh_destroy(&n->oh);
  kjo_free(n);
}

void notifier_set_hooks(const notifier_hooks_t *hooks)
{
  g_now.store(hooks != nullptr && hooks->now != nullptr ? hooks->now : default_now);
  g_send.store(hooks != nullptr && hooks->send != nullptr ? hooks->send : notifier_notify);
}

notifier_t *notifier_create_from_str(const char *text, notifier_type_t *type)
{
  if (text == nullptr || type == nullptr)
    return nullptr;
  return NotifyParser(text).parse(type);
}

pbuf_t *notifier_create_from_list(connector_t *connector, const pbuf_t *values)
{
  int count = pbuf_size(values);
  if (count == 0)
    return nullptr;
  CLOG(connector, XL_DEBUG2, "creating %d notifier%s", count, count == 1 ? "" : "s");
  pbuf_t *all = pbuf_create(3, 0, reinterpret_cast<pbuf_func_free_t>(pbuf_free));
  for (int i = 0; i < 3; i++)
    pbuf_append(all, nullptr);
  for (int i = 0; i < count; i++) {
    const auto *v = static_cast<const vbuf_t *>(pbuf_getat(values, i));
    notifier_type_t type = NOTIFIER_STATE_CHANGE;
    notifier_t *n = notifier_create_from_str(vbuf_notnull(v), &type);
    if (n == nullptr) {
      // One bad value leaves the connector without any notifier.
      pbuf_free(all);
      return nullptr;
    }
    auto *list = static_cast<pbuf_t *>(pbuf_getat(all, (int)type));
    if (list == nullptr) {
      list = pbuf_create(2, 0, notifier_free);
      pbuf_putat(all, (int)type, list);
    }
    pbuf_append(list, n);
  }
  return all;
}

void notifier_notify(notifier_t *notifier, connectorchild_t *cc, const char *message)
{
  QE *qe = connector_createqe(cc);
  if (qe == nullptr)
    return;
  qe_option_replace(qe, YRP_KEY_MESSAGE, message);
  connector_t *target = connector_getbyname(vbuf_notnull(&notifier->connector));
  if (target == nullptr) {
    qe_free2(qe, 0);
    return;
  }
  qe_option_replace(qe, YRP_KEY_ROUTE, vbuf_notnull(&notifier->connector));
  qe_option_replace(qe, YRP_KEY_DESTADDR, vbuf_notnull(&notifier->destaddr));
  for (int i = 0; i < notifier->oh.noptions; i++) {
    const yrp_option_t *o = notifier->oh.options[i];
    if (o != nullptr && o->key > 0 && !yrp_option_isdeleted(o))
      qe_option_add0(qe, yrp_option_dup(o));
  }
  // Routing may queue on a connector whose own notifiers fire: never
  // under this notifier's lock.
  mutex_unlock(notifier->lock);
  connector_routeto(cc, qe, 1, target, nullptr);
  mutex_lock(notifier->lock);
}

void notifier_state_change(notifier_t *notifier, connectorchild_t *cc, int state)
{
  std::string text = std::string("Connector instance ") + (cc->nameno != nullptr ? cc->nameno : "") +
                     " has new state " + connector_getstatestr(state) + ".\n";
  g_send.load()(notifier, cc, text.c_str());
}

void notifier_queue_size(notifier_t *notifier, connectorchild_t *cc, int queuesize)
{
  std::string text = std::string("Connector ") + connector_getname(cc->connector) + " has queue size " +
                     std::to_string(queuesize) + ".\n";
  g_send.load()(notifier, cc, text.c_str());
}

void notifier_flood(notifier_t *notifier, connectorchild_t *cc, const char *username, const char *destination)
{
  std::string text = "Flooding";
  if (username != nullptr && username[0] != '\0')
    text += std::string(" by ") + username;
  text += std::string(" on ") + (cc->nameno != nullptr ? cc->nameno : "") + " to destination " +
          (destination != nullptr ? destination : "") + ".\n";
  g_send.load()(notifier, cc, text.c_str());
}

void notify_state_change(connectorchild_t *cc, int state)
{
  pbuf_t *list = notifiers_of(cc, NOTIFIER_STATE_CHANGE);
  if (list == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "new state 0x%02x, checking %d notifiers", state, pbuf_size(list));
  fire_due(list, [](notifier_t *) { return true; },
           [&](notifier_t *n) { notifier_state_change(n, cc, state); });
}

void notify_queue_size(connectorchild_t *cc)
{
  pbuf_t *list = notifiers_of(cc, NOTIFIER_QUEUE_SIZE_OVER);
  if (list == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "queue size changed, checking %d notifiers", pbuf_size(list));
  // Counted once, on the first notifier: the waiting messages, those the
  // store holds, and the one being added.
  int size = -1;
  auto current = [&] {
    if (size < 0)
      size = engine_calls.connector_queuesize(cc->connector, xgetsecs2(__func__), 1) + 1;
    return size;
  };
  fire_due(list, [&](notifier_t *n) { return n->value < current(); },
           [&](notifier_t *n) { notifier_queue_size(n, cc, current()); });
}

void notify_flood(connectorchild_t *cc, const char *destination)
{
  pbuf_t *list = notifiers_of(cc, NOTIFIER_FLOOD);
  if (list == nullptr)
    return;
  std::string user = session_user(cc);
  CCLOG(cc, XL_DEBUG, "flooding by `%s' to `%s'", user.c_str(), destination != nullptr ? destination : "");
  fire_due(list, [](notifier_t *) { return true; },
           [&](notifier_t *n) { notifier_flood(n, cc, user.c_str(), destination); });
}

} // extern "C"
