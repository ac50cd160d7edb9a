#include "tools/relay/relay_secrets.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace live::relay {

std::string random_hex_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // A relay that cannot make unguessable ids must not hand out guessable ones.
    throw std::runtime_error("RAND_bytes failed");
  }
  return lowercase_hex(bytes);
}

std::string lowercase_hex(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(DIGITS[b >> 4]);
    text.push_back(DIGITS[b & 0x0f]);
  }
  return text;
}

bool same_secret(std::string_view offered, std::string_view expected) {
  if (offered.size() != expected.size()) {
    // Spend the same walk a comparison of this length would, then refuse.
    volatile int sink = CRYPTO_memcmp(offered.data(), offered.data(), offered.size());
    (void)sink;
    return false;
  }
  return CRYPTO_memcmp(offered.data(), expected.data(), offered.size()) == 0;
}

}  // namespace live::relay
