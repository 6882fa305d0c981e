#pragma once

#include <QString>

typedef struct X509_name_st X509_NAME;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// What the deep check's two TLS clients (the TLS check, OpenVPN's control
// channel) share of libssl.
namespace Deep {

// libssl's first queued error in words, the queue cleared; empty when none.
QString sslErrorText();
// A certificate's name printed with these X509_NAME_print_ex flags, capped:
// it came from the network.
QString x509NameText(const X509_NAME *name, unsigned long flags);
// A client connection over memory BIOs: the caller moves the bytes between
// them and its own transport. nullptr (with *error) when libssl cannot.
SSL *newMemoryClient(SSL_CTX *ctx, QString *error);

} // namespace Deep
