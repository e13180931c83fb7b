/*
 * xssl.cpp - TLS through OpenSSL.
 *
 * One context per connector (`sslinfo_t`), one SSL object per connection.
 * The trusted certificates live in a store of their own that replaces the
 * previous one whenever the file on disk is newer, so a certificate taken
 * out of the file stops being trusted at the next connection. Every SSL
 * object takes its own reference to the store current when it is made;
 * `ctx_lock` makes the swap and that reference one step, so that an old
 * store is freed only when the last connection using it is gone.
 *
 * Handshakes never block without limit: the server side waits for input in
 * one-second steps (at most ten), the client side runs on a non-blocking
 * descriptor until its deadline, and both consult the caller's stop
 * callback between steps.
 */
#include "xssl.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "buff.h"
#include "xlog.h"
#include "xtime.h"
#include "scoped.h"

namespace {

std::once_flag library_once;
mutex_t ctx_lock = MUTEX_INITIALIZER; /* trusted-store swaps against SSL_new */

constexpr int SERVER_HANDSHAKE_TRIES = 10;

void ssl_library_init()
{
  std::call_once(library_once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                     nullptr);
  });
}

/* Logs and empties the library's queue of errors. */
void ssl_log_queued(const char *funcname)
{
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof(buf));
    xlog(XF_GENERAL + XL_ERROR, "%s: %s\n", funcname, buf);
  }
}

std::string under_quzdir(const char *path)
{
  if (path[0] == '/' || !quzdir)
    return path;
  return std::string(quzdir) + "/" + path;
}

/* Without a configured password this still answers (with nothing), so that
 * an encrypted key never makes the library prompt on a terminal. */
int ssl_password_cb(char *buf, int size, int rwflag, void *userdata)
{
  (void)rwflag;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  const char *password = static_cast<const char *>(userdata);
  if (!password || size <= 0)
    return 0;
  int len = static_cast<int>(strlen(password));
  if (len > size - 1)
    len = size - 1;
  memcpy(buf, password, len);
  buf[len] = '\0';
  return len;
}

int ssl_verify_cb(int ok, X509_STORE_CTX *store)
{
  if (!ok) {
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    int err = X509_STORE_CTX_get_error(store);
    char subject[256] = "";
    if (cert)
      X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    xlog(XF_GENERAL + XL_DEBUG2, "%s: verify error:num=%d:%s:depth=%d:%s\n", __func__, err,
         X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(store), subject);
  }
  return ok;
}

/* A new store holding the certificates of path, or NULL. */
X509_STORE *load_trust_store(const char *path)
{
  X509_STORE *store = X509_STORE_new();
  if (!store)
    return nullptr;
  if (X509_STORE_load_file(store, path) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

/* The TLS error report shared by the handshake, reads and writes. */
void ssl_log_error(const char *funcname, SSL *ssl, int ret)
{
  int saved_errno = errno;
  int rc = SSL_get_error(ssl, ret);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: SSL_get_error(%d) returned %d\n", funcname, ret, rc);
  if (ret == 0 && rc == SSL_ERROR_ZERO_RETURN) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: rc == SSL_ERROR_ZERO_RETURN, nothing more to report\n",
         funcname);
    return;
  }
  bool queued = false;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    queued = true;
    ERR_error_string_n(e, buf, sizeof(buf));
    xlog(XF_GENERAL + XL_WARNING, "%s: ret=%d rc=%d => err=%ld errno=%d errbuf=%s\n", funcname,
         ret, rc, static_cast<long>(e), saved_errno, buf);
  }
  if (ret == 0 && rc == SSL_ERROR_SYSCALL)
    xlog(XF_GENERAL + XL_DEBUG2, "%s: ignoring SSL_ERROR_SYSCALL\n", funcname);
  if (!queued) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, funcname);
    vbuf_append(&text, ": rc=");
    vbuf_appendint(&text, rc);
    vbuf_append(&text, " ret=");
    vbuf_appendint(&text, ret);
    vbuf_append(&text, " errno=");
    vbuf_appendint(&text, saved_errno);
    periodic_entry(nullptr, XF_GENERAL + XL_WARNING, &text);
    vbuf_freeptr(&text);
  }
  errno = saved_errno;
}

void ssl_seed_if_needed()
{
  if (RAND_status() == 1)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  const char *files[] = {"/dev/urandom", "/var/adm/wtmpx", "/var/adm/messages"};
  for (const char *f : files) {
    if (RAND_status() == 1)
      return;
    RAND_load_file(f, 20000);
  }
  if (RAND_status() != 1) {
    pid_t pid = getpid();
    RAND_seed(&pid, sizeof(pid));
  }
  if (RAND_status() != 1) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    RAND_seed(&tv, sizeof(tv));
  }
  if (RAND_status() != 1)
    xlog(XF_GENERAL + XL_ERROR, "%s: Entropy is missing...\n", __func__);
}

/* Reloads the trusted-certificate file when it is newer than the loaded
 * one, then makes the connection object. Both under ctx_lock. */
SSL *ssl_make_object(sslinfo_t *sslinfo)
{
  mutex_guard guard(&ctx_lock);
  struct stat st;
  if (sslinfo->caname && stat(sslinfo->caname, &st) == 0 && st.st_mtime > sslinfo->current) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: SSL_CTX_load_verify_locations reloading `%s'\n", "ssl_new",
         sslinfo->caname);
    X509_STORE *store = load_trust_store(sslinfo->caname);
    if (store) {
      SSL_CTX_set1_verify_cert_store(sslinfo->sslctx, store);
      X509_STORE_free(store);
      sslinfo->current = st.st_mtime;
    } else {
      xlog(XF_GENERAL + XL_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", "ssl_new",
           sslinfo->caname);
      ssl_log_queued("ssl_new");
    }
  }
  return SSL_new(sslinfo->sslctx);
}

bool is_ip_literal(const char *host)
{
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

/* Client side on a non-blocking descriptor, one-second steps until the
 * deadline or a stop: 1 done, 0 failed (logged), -1 given up silently. */
int ssl_client_handshake(SSL *ssl, int fd, quz_func_stop_t stop, void *stoparg,
                         const deadline_t *deadline)
{
  for (;;) {
    ERR_clear_error();
    int ret = SSL_connect(ssl);
    xlog(XF_GENERAL + XL_DEBUG2, "%s: SSL_connect returned %d\n", "ssl_new", ret);
    if (ret == 1)
      return 1;
    int err = SSL_get_error(ssl, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ssl_log_error("ssl_new", ssl, ret);
      return 0;
    }
    for (;;) {
      struct timeval remain;
      if (deadline_remains(deadline, &remain) < 0) {
        xlog(XF_GENERAL + XL_WARNING, "%s: TLS handshake on fd %d timed out\n", "ssl_new", fd);
        return 0;
      }
      int secs = remain.tv_sec >= 1 ? 1 : 0;
      int usecs = secs ? 0 : static_cast<int>(remain.tv_usec);
      int rc = io_poll(fd, err == SSL_ERROR_WANT_WRITE, secs, usecs);
      if (rc != 0)
        break; /* ready, or an error the next SSL_connect reports */
      if (stop && stop(stoparg)) {
        xlog(XF_GENERAL + XL_DEBUG, "%s: TLS handshake on fd %d interrupted\n", "ssl_new", fd);
        return -1;
      }
    }
  }
}

/* Server side: up to ten one-second waits for input. 1 done, 0 failed
 * (logged), -1 never started or given up (not logged). */
int ssl_server_handshake(SSL *ssl, int fd, quz_func_stop_t stop, void *stoparg)
{
  bool started = false;
  for (int i = 0; i < SERVER_HANDSHAKE_TRIES; i++) {
    int rc = io_poll(fd, 0, 1, 0);
    if (rc > 0) {
      started = true;
      ERR_clear_error();
      int ret = SSL_accept(ssl);
      if (ret == 1)
        return 1;
      int err = SSL_get_error(ssl, ret);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        ssl_log_error("ssl_new", ssl, ret);
        return 0;
      }
      if (stop && stop(stoparg))
        return 0;
    } else if (rc < 0) {
      if (!started)
        return -1;
      xlog(XF_GENERAL + XL_DEBUG, "%s: connection on fd %d gone during the TLS handshake\n",
           "ssl_new", fd);
      return 0;
    } else if (stop && stop(stoparg)) {
      return started ? 0 : -1;
    }
  }
  if (!started)
    return -1;
  xlog(XF_GENERAL + XL_DEBUG, "%s: TLS handshake on fd %d not completed in %d seconds\n",
       "ssl_new", fd, SERVER_HANDSHAKE_TRIES);
  return 0;
}

/* The connection object on fd, with the context's trusted certificates
 * reloaded when they changed and the lowest version applied; NULL (logged)
 * without a context or when the library cannot make it. */
SSL *ssl_connection_object(sslinfo_t *sslinfo, int fd)
{
  if (!sslinfo || !sslinfo->sslctx) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: null ctx gives null ssl\n", "ssl_new");
    return nullptr;
  }
  ssl_seed_if_needed();
  SSL *ssl = ssl_make_object(sslinfo);
  if (!ssl) {
    ssl_log_queued("ssl_new");
    return nullptr;
  }
  if (sslinfo->min_proto != 0)
    SSL_set_min_proto_version(ssl, sslinfo->min_proto);
  int rc = SSL_set_fd(ssl, fd);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: SSL_set_fd returned %d\n", "ssl_new", rc);
  return ssl;
}

} // namespace

sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile, int min_proto)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter for keyfile `%s' and min proto %d\n", __func__,
       keyfile ? keyfile : "", min_proto);
  ssl_library_init();
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  if (!ctx) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: SSL CTX failed\n", __func__);
    ssl_log_queued(__func__);
    return nullptr;
  }
  /* A peer that just closes the socket ends the stream like one that says
   * goodbye; otherwise a read would report a fatal error for it. */
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, ssl_password_cb);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);

  auto fail = [&]() -> sslinfo_t * {
    ssl_log_queued(__func__);
    SSL_CTX_free(ctx);
    return nullptr;
  };

  if (keyfile && *keyfile) {
    std::string path = under_quzdir(keyfile);
    if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
      xlog(XF_GENERAL + XL_ERROR, "%s: Read cert failed %s\n", __func__, path.c_str());
      return fail();
    }
    /* The password is only needed while the key is read; the context must
     * not keep a pointer to it. */
    std::string pw = password ? password : "";
    SSL_CTX_set_default_passwd_cb_userdata(ctx, password ? pw.data() : nullptr);
    int ok = SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    OPENSSL_cleanse(pw.data(), pw.size());
    if (ok != 1) {
      xlog(XF_GENERAL + XL_ERROR,
           "%s: Could not read the private key from file `%s'. Is the `RSA PRIVATE KEY' section "
           "missing?\n",
           __func__, path.c_str());
      return fail();
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      xlog(XF_GENERAL + XL_ERROR, "%s: Private key in file `%s' is invalid.\n", __func__,
           path.c_str());
      return fail();
    }
  }

  auto *info = static_cast<sslinfo_t *>(kjo_calloc(1, sizeof(sslinfo_t)));
  info->sslctx = ctx;
  info->min_proto = min_proto;

  /* Trusted certificates are used whenever they are configured, with or
   * without a key file: an outgoing connection must be able to check the
   * server it talks to. */
  if (cafile && *cafile) {
    std::string path = under_quzdir(cafile);
    xlog(XF_GENERAL + XL_DEBUG2, "%s: load root bundle from `%s'\n", __func__, path.c_str());
    struct stat st;
    X509_STORE *store = stat(path.c_str(), &st) == 0 ? load_trust_store(path.c_str()) : nullptr;
    if (!store) {
      xlog(XF_GENERAL + XL_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", __func__,
           path.c_str());
      ssl_log_queued(__func__);
      kjo_free(info);
      SSL_CTX_free(ctx);
      return nullptr;
    }
    SSL_CTX_set1_verify_cert_store(ctx, store);
    X509_STORE_free(store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_verify_cb);
    info->current = st.st_mtime;
    info->caname = xstrdup(path.c_str());
  }
  return info;
}

void sslinfo_free(sslinfo_t *sslinfo)
{
  if (!sslinfo)
    return;
  kjo_free(sslinfo->caname);
  SSL_CTX_free(sslinfo->sslctx);
  kjo_free(sslinfo);
}

sslinfo_t *sslinfo_share(const sslinfo_t *sslinfo)
{
  if (!sslinfo || !sslinfo->sslctx)
    return nullptr;
  auto *info = static_cast<sslinfo_t *>(kjo_calloc(1, sizeof(sslinfo_t)));
  SSL_CTX_up_ref(sslinfo->sslctx);
  info->sslctx = sslinfo->sslctx;
  info->min_proto = sslinfo->min_proto;
  info->current = sslinfo->current;
  info->caname = sslinfo->caname ? xstrdup(sslinfo->caname) : nullptr;
  return info;
}

SSL *ssl_new(sslinfo_t *sslinfo, int fd, int outgoing, const char *host, vbuf_t *info,
             quz_func_stop_t stop, void *stoparg)
{
  return ssl_new_deadline(sslinfo, fd, outgoing, host, info, stop, stoparg, nullptr);
}

SSL *ssl_new_deadline(sslinfo_t *sslinfo, int fd, int outgoing, const char *host, vbuf_t *info,
                      quz_func_stop_t stop, void *stoparg, const deadline_t *deadline)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter sslinfo at %p fd %d for host `%s'\n", "ssl_new",
       static_cast<void *>(sslinfo), fd, host ? host : "");
  SSL *ssl = ssl_connection_object(sslinfo, fd);
  if (!ssl)
    return nullptr;

  int done;
  if (outgoing) {
    if (host && *host) {
      long r = SSL_set_tlsext_host_name(ssl, host);
      if (r != 1) {
        xlog(XF_GENERAL + XL_DEBUG, "%s: SSL_set_tlsext_host_name with host `%s' returned %ld\n",
             "ssl_new", host, r);
        SSL_free(ssl);
        return nullptr;
      }
      /* With trusted certificates the server must also be the host we
       * meant to reach, not just any holder of a valid certificate. */
      if (sslinfo->caname) {
        int ok = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host)
                                     : SSL_set1_host(ssl, host);
        if (ok != 1) {
          xlog(XF_GENERAL + XL_WARNING, "%s: cannot check the certificate for host `%s'\n",
               "ssl_new", host);
          SSL_free(ssl);
          return nullptr;
        }
      }
    }
    deadline_t own;
    if (!deadline) {
      deadline_init(SSL_HANDSHAKE_TIMEOUT * 10, &own);
      deadline = &own;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      SSL_free(ssl);
      return nullptr;
    }
    done = ssl_client_handshake(ssl, fd, stop, stoparg, deadline);
    /* the connection's user expects a blocking descriptor, as it got it */
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  } else {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      SSL_free(ssl);
      return nullptr;
    }
    done = ssl_server_handshake(ssl, fd, stop, stoparg);
  }

  if (done != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  if (info) {
    vbuf_append(info, SSL_get_version(ssl));
    vbuf_append(info, ": ");
    vbuf_append(info, SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
    vbuf_chop_all(info, "\n");
  }
  return ssl;
}

SSL *ssl_accept_begin(sslinfo_t *sslinfo, int fd)
{
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return nullptr;
  return ssl_connection_object(sslinfo, fd);
}

int ssl_accept_step(SSL *ssl)
{
  if (!ssl)
    return -1;
  ERR_clear_error();
  int ret = SSL_accept(ssl);
  if (ret == 1)
    return 1;
  int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
    return 0;
  ssl_log_error("ssl_accept_step", ssl, ret);
  return -1;
}

void ssl_close_notify(SSL *ssl)
{
  if (!ssl)
    return;
  ERR_clear_error();
  // One try: the peer's answer to it is not waited for.
  SSL_shutdown(ssl);
  ERR_clear_error();
}

void ssl_destroy(SSL *ssl)
{
  if (ssl)
    SSL_free(ssl);
}

int ssl_read(SSL *ssl, void *buf, int size)
{
  if (!ssl)
    return -1;
  ERR_clear_error();
  int ret = SSL_read(ssl, buf, size);
  if (ret > 0)
    return ret;
  int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    /* a record not yet complete: the caller polls and reads again */
    xpause(1);
    errno = EAGAIN;
    return -1;
  }
  ssl_log_error(__func__, ssl, ret);
  return ret;
}

int ssl_write(SSL *ssl, const void *buf, int size)
{
  if (!ssl)
    return -1;
  ERR_clear_error();
  int ret = SSL_write(ssl, buf, size);
  if (ret != size)
    ssl_log_error(__func__, ssl, ret);
  return ret;
}

int ssl_pending(SSL *ssl)
{
  return ssl ? SSL_pending(ssl) : 0;
}

int ssl_get_peer_cert(SSL *ssl, vbuf_t *fingerprint)
{
  if (fingerprint)
    vbuf_init(fingerprint);
  if (!ssl)
    return 0;
  X509 *cert = SSL_get1_peer_certificate(ssl);
  if (!cert)
    return 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  int ok = X509_digest(cert, EVP_sha1(), md, &n);
  X509_free(cert);
  if (ok != 1)
    return 0;
  if (fingerprint) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < n; i++) {
      vbuf_appendbyte(fingerprint, hex[md[i] >> 4]);
      vbuf_appendbyte(fingerprint, hex[md[i] & 0xf]);
    }
  }
  return 1;
}

int ssl_version_by_name(const char *name)
{
  if (!name)
    return 0;
  static const struct {
    const char *name;
    int version;
  } versions[] = {{"SSL3", 0x300}, {"TLS", 0x301},    {"TLS1", 0x301},
                  {"TLS1_1", 0x302}, {"TLS1_2", 0x303}, {"TLS1_3", 0x304}};
  for (const auto &v : versions)
    if (strcmp(name, v.name) == 0)
      return v.version;
  return 0;
}

long ssl_random(void)
{
  ssl_library_init();
  long value;
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof(value)) == 1)
    return value;
  return random();
}

int ssl_random_bytes(void *buf, int size)
{
  if (!buf || size <= 0)
    return 0;
  ssl_library_init();
  return RAND_bytes(static_cast<unsigned char *>(buf), size) == 1 ? 0 : -1;
}
