#pragma once
// Session ids, view tokens and the comparison of secrets: everything that
// touches a secret lives here so the rest of the relay never compares one
// with ==.
// Thread: free functions, safe from any thread.
#include <span>
#include <string>
#include <string_view>

namespace live::relay {

// 16 random bytes as 32 lowercase hex digits (OpenSSL's generator).
std::string random_hex_id();

// Bytes as lowercase hex digits, two a byte.
std::string lowercase_hex(std::span<const unsigned char> bytes);

// Equal texts, in time that depends only on the length of `offered`, so a
// guesser learns nothing from how long a wrong token takes to refuse.
bool same_secret(std::string_view offered, std::string_view expected);

}  // namespace live::relay
