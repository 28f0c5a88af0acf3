/*
 * Hashes bytes with OpenSSL's one-shot SHA256 and returns the digest as 64 lowercase hex
 * characters, high nibble of each byte first.
 */
#include "korvel/util/sha256.hpp"

#include <openssl/sha.h>

namespace korvel::util {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* k_hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += k_hex[b >> 4];
    out += k_hex[b & 0xF];
  }
  return out;
}

}  // namespace korvel::util
