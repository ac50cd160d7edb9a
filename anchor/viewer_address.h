#pragma once
// The pieces of the viewer page address that need care: values taken into
// it are percent-encoded, and the copy written to the log hides the `view`
// token that lets anyone holding the address watch.
//
// Threads: any.
#include <string>
#include <string_view>

namespace live::anchor {

// Percent-encoding of a value's UTF-8 bytes for the viewer page address:
// ASCII letters, digits, "-._~" and "/" stay; every other byte is %XX.
std::string percent_encode(std::string_view value);

// The viewer page address shown in log records, with the `view` value masked.
std::string mask_view_token(const std::string& url);

}  // namespace live::anchor
