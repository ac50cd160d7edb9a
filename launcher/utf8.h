#pragma once
// UTF-8 checks shared by the relay client and the data-channel input, and
// the display form of outside text in one-line labels.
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

// Outside text (a machine name, say) as one line of a label, safe to show
// beside our own texts: invalid UTF-8 dropped; C0 controls, line breaks and
// DEL made visible as their control pictures (U+2400...), C1 controls and
// line/paragraph separators dropped; bidirectional embeddings, overrides,
// isolates and marks dropped, and text holding right-to-left letters wrapped
// in a first-strong isolate, so it can neither reverse nor reorder the text
// around it. Plain text comes back unchanged.
std::string display_line(std::string_view text);

}  // namespace live
