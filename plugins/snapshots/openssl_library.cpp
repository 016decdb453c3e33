/*
 * Fills the OpenSSL function table through the shared library loader.
 */
#include "plugins/snapshots/openssl_library.hpp"

namespace tessorim {

Result<const OpensslApi*, std::string> load_openssl() { return load_library<OpensslApi>(kOpensslLibrary, "the TLS library"); }

}  // namespace tessorim
