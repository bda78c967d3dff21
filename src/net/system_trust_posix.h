// The system's certificate authorities as one OpenSSL store, shared by every
// HTTPS connection of the process (libcurl backend, internal).
//
// Left to itself, libcurl gives each new connection a store of its own and
// reads the system's whole bundle into it: some 150 certificates parsed for
// every connection (20 ms of a sign-in's first request) and held while the
// connection is pooled. Here the authorities are read once, and from the
// system's hashed certificate directory when it has one, where OpenSSL reads
// only the certificates a chain names, when it names them.
//
// Owns: one store per distinct (directory, bundle) pair, for the life of the
// process (in practice one: the pair comes from the environment, fixed at
// start). Guarantees: the same authorities OpenSSL's own default paths give,
// with libcurl's verification flags; a store is never changed once handed
// out. Never: reads a file named by anything but OpenSSL's defaults and its
// SSL_CERT_DIR / SSL_CERT_FILE variables; frees a store a connection may
// still use.
#pragma once

#include <openssl/x509.h>

namespace velquora::net::detail {

// The shared store of the system's authorities (never null; an empty store
// when the system names none, so that every chain fails to verify).
X509_STORE* SystemTrust();

}  // namespace velquora::net::detail
