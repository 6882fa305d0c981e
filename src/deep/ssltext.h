#pragma once

#include <QString>

typedef struct X509_name_st X509_NAME;

// What libssl and a certificate say, as text for rows and details.
namespace Deep {

// libssl's first queued error in words, the queue cleared; empty when none.
QString sslErrorText();
// A certificate's name printed with these X509_NAME_print_ex flags, capped:
// it came from the network.
QString x509NameText(const X509_NAME *name, unsigned long flags);

} // namespace Deep
