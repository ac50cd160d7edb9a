#pragma once
// UTF-8 checks shared by the relay client and the data-channel input.
// Thread: free functions.
#include <string>
#include <string_view>

namespace live {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when the
// first byte does not start one (overlongs, surrogates and code points above
// U+10FFFF are invalid). `consumed` gets the length of the maximal invalid
// part when 0 is returned.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t& consumed);

bool is_valid_utf8(std::string_view bytes);

// Removes invalid sequences (each maximal invalid part is dropped).
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace live
