/*
 * Reads a viewer's SDP offer and picks the one video payload to send. negotiate_video has
 * parse_offer turn the text into sections and payloads, takes the first video section that lets us
 * send, and walks the codec families in the caller's order until one has a usable payload. The
 * H.264 helpers decode profile-level-id, judge each payload and write the answer's fmtp. Malformed
 * lines are skipped rather than reported, and reasons for refusing a payload travel back in the
 * result, so nothing here logs or keeps state.
 */
#include "webrtc/codec_negotiation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace live::webrtc {
namespace {

// SDP encoding names ignore case. Storing them in upper case lets the rest of the code compare
// with "H264" or "VP8" directly.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The size test must come first: std::equal reads `b` as far as `a` reaches.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the same text, so it lives only as long as the caller's buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The whole text must be the number: "96" gives 96, while "96x", an empty text and a value too
// large for int give nothing. A minus sign is accepted, so callers check the range.
std::optional<int> to_int(std::string_view s) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The first word of `s` and the rest after the blanks that follow it.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
  // Blanks at the front are not skipped: " 96" gives an empty first word. The rest is trimmed, so
  // repeated calls on it start at a word.
  const auto space = s.find_first_of(" \t");
  if (space == std::string_view::npos) return {s, {}};
  return {s.substr(0, space), trim(s.substr(space + 1))};
}

// Profiles from profile_idc and the constraint flags (ITU-T H.264 A.2): a
// pattern of the iop byte, 'x' for "either".
struct ProfilePattern {
  std::uint8_t profile_idc;
  const char* iop;  // eight characters, constraint_set0 first
  H264Profile profile;
};
// No two rows match the same bytes, so their order does not matter. 42 with iop E0 (11100000) fits
// "x1xx0000" and is Constrained Baseline; 42 with iop 00 fits "x0xx0000" and is plain Baseline.
constexpr ProfilePattern PROFILE_PATTERNS[] = {
    {0x42, "x1xx0000", H264Profile::constrained_baseline},
    {0x4D, "1xxx0000", H264Profile::constrained_baseline},
    {0x58, "11xx0000", H264Profile::constrained_baseline},
    {0x42, "x0xx0000", H264Profile::baseline},
    {0x58, "10xx0000", H264Profile::baseline},
    {0x4D, "0x0x0000", H264Profile::main},
    {0x64, "00000000", H264Profile::high},
    {0x64, "00001100", H264Profile::constrained_high},
    {0xF4, "00000000", H264Profile::predictive_high_444},
};

bool iop_matches(std::uint8_t iop, const char* pattern) {
  // Pattern position 0 is the byte's highest bit, hence the shift by 7 - bit. For E0, positions 0
  // to 2 are set and the others clear.
  for (int bit = 0; bit < 8; ++bit) {
    const bool set = (iop >> (7 - bit)) & 1;
    if (pattern[bit] == 'x') continue;
    if (set != (pattern[bit] == '1')) return false;
  }
  return true;
}

// Payload types that carry no picture of their own.
bool is_helper_encoding(std::string_view encoding) {
  return encoding == "RTX" || encoding == "RED" || encoding == "ULPFEC" || encoding == "FLEXFEC-03" ||
         encoding == "FLEXFEC";
}

// One m= section with its attributes. The strings are copies, so the section does not depend on
// the offer text.
struct MediaSection {
  std::string media;  // "video", "audio", "application"
  int port = 0;
  // Tells an unreadable port from a real 0; negotiate_video skips the section in both cases.
  bool port_valid = false;
  std::string direction;  // "" when the section names none
  // In the order of the m= line, which decides between payloads that fit equally well.
  std::vector<OfferedPayload> payloads;
  int transport_cc_extension = 0;           // its a=extmap id, 0: not offered
  int playout_delay_extension = 0;          // likewise
  std::vector<int> transport_cc_payloads;  // a=rtcp-fb:<pt> transport-cc
};

struct ParsedOffer {
  // From a direction line before the first m=; it applies to sections that name none.
  std::string session_direction;
  std::vector<MediaSection> sections;
};

// One pass over the lines. An m= line opens a section and the a= lines after it belong to that
// section; before the first one only the direction is kept.
ParsedOffer parse_offer(std::string_view sdp) {
  ParsedOffer offer;
  MediaSection* current = nullptr;
  // The pointer it returns is good only until `payloads` grows, so it is used at once and not
  // kept.
  auto payload = [&](int pt) -> OfferedPayload* {
    if (!current) return nullptr;
    for (auto& p : current->payloads) {
      if (p.payload_type == pt) return &p;
    }
    return nullptr;
  };
  while (!sdp.empty()) {
    // On a last line without a newline, `end` is npos: substr then takes all that is left and
    // `sdp` becomes empty, which ends the loop.
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'm') {
      offer.sections.emplace_back();
      // Adding a section may move the vector's elements, so `current` has to be set again right
      // after each emplace_back.
      current = &offer.sections.back();
      auto [media, rest] = first_word(value);
      current->media = std::string(media);
      auto [port, rest2] = first_word(rest);
      port = port.substr(0, port.find('/'));  // "9/2": a port count
      if (auto p = to_int(port)) {
        current->port = *p;
        current->port_valid = true;
      }
      auto [proto, formats] = first_word(rest2);
      (void)proto;
      // Formats that are not numbers from 0 to 127, such as "webrtc-datachannel", are dropped, and
      // a repeated number is kept once. The encoding stays empty until an rtpmap names it.
      while (!formats.empty()) {
        auto [format, more] = first_word(formats);
        formats = more;
        auto pt = to_int(format);
        if (pt && *pt >= 0 && *pt <= 127 && !payload(*pt)) current->payloads.push_back({*pt, "", 0, ""});
      }
      continue;
    }
    if (type != 'a') continue;
    // Without a colon the whole value is the name, as in a=recvonly, and `rest` is empty.
    const auto colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (name == "sendrecv" || name == "recvonly" || name == "sendonly" || name == "inactive") {
      (current ? current->direction : offer.session_direction) = std::string(name);
      continue;
    }
    if (current && name == "extmap") {
      // a=extmap:<id>[/<direction>] <uri> [<attributes>]
      auto [id_text, uri_rest] = first_word(rest);
      auto [uri, attributes] = first_word(uri_rest);
      (void)attributes;
      // The direction suffix is cut off: "3/recvonly" gives 3.
      const auto id = to_int(id_text.substr(0, id_text.find('/')));
      // One-byte header extensions: ids 1..14.
      if (id && *id >= 1 && *id <= 14) {
        if (uri == TRANSPORT_CC_EXTENSION) current->transport_cc_extension = *id;
        if (uri == PLAYOUT_DELAY_EXTENSION) current->playout_delay_extension = *id;
      }
      continue;
    }
    if (current && name == "rtcp-fb") {
      auto [pt_text, feedback] = first_word(rest);
      const auto pt = to_int(pt_text);
      // Feedback is listed per payload, and only the exact text counts: "nack pli" is ignored.
      // negotiate_video later looks for the chosen payload in this list.
      if (pt && trim(feedback) == "transport-cc") current->transport_cc_payloads.push_back(*pt);
      continue;
    }
    if (!current || (name != "rtpmap" && name != "fmtp")) continue;
    auto [pt_text, parameters] = first_word(rest);
    auto pt = to_int(pt_text);
    OfferedPayload* p = pt ? payload(*pt) : nullptr;
    // An rtpmap or fmtp for a payload the m= line did not list has no effect.
    if (!p) continue;
    if (name == "rtpmap") {
      if (!p->encoding.empty()) continue;  // the first mapping counts
      const auto slash = parameters.find('/');
      // "H264/90000" gives H264 and 90000; in "opus/48000/2" the channel count is cut off. A
      // missing or unreadable clock leaves 0, which the later test for 90000 refuses.
      p->encoding = upper(trim(parameters.substr(0, slash)));
      if (slash != std::string_view::npos) {
        std::string_view clock = parameters.substr(slash + 1);
        clock = clock.substr(0, clock.find('/'));
        p->clock_rate = to_int(trim(clock)).value_or(0);
      }
    } else if (p->fmtp.empty()) {
      p->fmtp = std::string(parameters);
    }
  }
  return offer;
}

// Gives "H264 PT 102 (…)", with "?" for a payload without an rtpmap. choose_codec searches this
// text for "H264 ", so the encoding must stay in front of a space.
std::string describe(const OfferedPayload& p) {
  std::string text = (p.encoding.empty() ? std::string("?") : p.encoding) + " PT " + std::to_string(p.payload_type);
  if (!p.fmtp.empty()) text += " (" + p.fmtp + ")";
  return text;
}

// Used for its level. The flags still matter to level_order: E0 leaves bit 0x10 clear, so the
// value is not taken for level 1b.
const H264ProfileLevelId OUR_LEVEL{0x42, 0xE0, OUR_H264_LEVEL_IDC};

// RFC 6184: absent parameters mean packetization-mode 0 and 420010.
H264ProfileLevelId offered_profile_level_id(const OfferedPayload& payload, bool* valid) {
  *valid = true;
  // An absent parameter is valid and gets the default; only one that is present but unreadable
  // clears `valid`.
  auto text = fmtp_parameter(payload.fmtp, "profile-level-id");
  if (!text) return {0x42, 0x00, 10};
  auto parsed = parse_profile_level_id(*text);
  if (!parsed) {
    *valid = false;
    return {};
  }
  return *parsed;
}

}  // namespace

std::optional<H264ProfileLevelId> parse_profile_level_id(std::string_view text) {
  // This length is what keeps the pointer arithmetic below within the text.
  if (text.size() != 6) return std::nullopt;
  std::uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    unsigned value = 0;
    // Both digits must be consumed: "4g" stops after the 4 and is refused. "42e01f" gives 42, E0
    // and 1F, where 1F is 31, level 3.1. Two digits never exceed a byte, so the cast below loses
    // nothing.
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return H264ProfileLevelId{bytes[0], bytes[1], bytes[2]};
}

std::string to_text(const H264ProfileLevelId& id) {
  // Six digits and the terminating NUL.
  char text[7];
  std::snprintf(text, sizeof text, "%02x%02x%02x", id.profile_idc, id.profile_iop, id.level_idc);
  return text;
}

// Profile and flags have to match together: 64 with iop 08 fits neither High nor Constrained High
// and is unknown, which h264_payload_usable refuses.
H264Profile h264_profile(const H264ProfileLevelId& id) {
  for (const auto& pattern : PROFILE_PATTERNS) {
    if (pattern.profile_idc == id.profile_idc && iop_matches(id.profile_iop, pattern.iop)) return pattern.profile;
  }
  return H264Profile::unknown;
}

const char* profile_name(H264Profile profile) {
  switch (profile) {
    case H264Profile::constrained_baseline: return "Constrained Baseline";
    case H264Profile::baseline: return "Baseline";
    case H264Profile::main: return "Main";
    case H264Profile::constrained_high: return "Constrained High";
    case H264Profile::high: return "High";
    case H264Profile::predictive_high_444: return "High 4:4:4 Predictive";
    case H264Profile::unknown: break;
  }
  return "unknown";
}

namespace {
// Level 1b has two spellings: level_idc 9, or, in the profiles listed here, level_idc 11 with
// constraint_set3 (bit 0x10). In other profiles 11 with that bit is still level 1.1.
bool is_level_1b(const H264ProfileLevelId& id) {
  if (id.level_idc == 9) return true;
  const bool baseline_family = id.profile_idc == 0x42 || id.profile_idc == 0x4D || id.profile_idc == 0x58;
  return baseline_family && id.level_idc == 11 && (id.profile_iop & 0x10);
}
}  // namespace

// Scaled by ten to leave room for 1b between level 1 (100) and level 1.1 (110). Use this for
// comparing levels, not level_idc, which puts 1b at 9 or 11.
int level_order(const H264ProfileLevelId& id) { return is_level_1b(id) ? 105 : id.level_idc * 10; }

std::string level_name(const H264ProfileLevelId& id) {
  if (is_level_1b(id)) return "1b";
  return std::to_string(id.level_idc / 10) + "." + std::to_string(id.level_idc % 10);
}

// Returns a copy of the first match; the key ignores case. Pieces without "=" are skipped, and
// "key=" gives an empty string, which differs from an absent key.
std::optional<std::string> fmtp_parameter(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    const auto end = fmtp.find(';');
    std::string_view part = trim(fmtp.substr(0, end));
    fmtp = end == std::string_view::npos ? std::string_view{} : fmtp.substr(end + 1);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(trim(part.substr(0, eq)), key)) return std::string(trim(part.substr(eq + 1)));
  }
  return std::nullopt;
}

// Stops at the first failed test and puts that one reason in `why`, which may be null. With
// full_chroma set it accepts only High 4:4:4 Predictive, otherwise only the two Baseline profiles,
// so a payload never passes both ways.
bool h264_payload_usable(const OfferedPayload& payload, std::string* why, bool full_chroma) {
  auto refuse = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  if (payload.encoding != "H264") return refuse("not H.264");
  if (payload.clock_rate != 90000) return refuse("clock rate " + std::to_string(payload.clock_rate));
  // A payload that does not name a mode counts as mode 0 and is refused, since the answer promises
  // mode 1.
  const std::string mode = fmtp_parameter(payload.fmtp, "packetization-mode").value_or("0");
  if (mode != "1") return refuse("packetization-mode " + mode);
  bool valid = false;
  const H264ProfileLevelId offered = offered_profile_level_id(payload, &valid);
  if (!valid) return refuse("profile-level-id is not six hex digits");
  const H264Profile profile = h264_profile(offered);
  const bool fits = full_chroma ? profile == H264Profile::predictive_high_444
                                : profile == H264Profile::constrained_baseline || profile == H264Profile::baseline;
  if (!fits) return refuse(std::string("profile ") + profile_name(profile) + " (" + to_text(offered) + ")");
  const bool asymmetry = fmtp_parameter(payload.fmtp, "level-asymmetry-allowed").value_or("0") == "1";
  // With asymmetry allowed, the offered level does not limit what we send, so it is not compared.
  if (!asymmetry && level_order(offered) < level_order(OUR_LEVEL)) {
    return refuse("level " + level_name(offered) + " is below the " + level_name(OUR_LEVEL) +
                  " we send, without level-asymmetry-allowed");
  }
  return true;
}

// Keeps the offered profile and flags and changes at most the level. `valid` is not looked at,
// because negotiate_video calls this only for a payload that passed h264_payload_usable.
std::string h264_answer_fmtp(const OfferedPayload& payload) {
  bool valid = false;
  H264ProfileLevelId answer = offered_profile_level_id(payload, &valid);
  const bool asymmetry = fmtp_parameter(payload.fmtp, "level-asymmetry-allowed").value_or("0") == "1";
  // Each side names the highest level it can take; without asymmetry both
  // directions use the lower one.
  const bool ours = asymmetry || level_order(OUR_LEVEL) <= level_order(answer);
  // Replaces only the level byte: with an offered 42001f the answer starts with 4200 and ends in
  // our level.
  if (ours) answer.level_idc = OUR_LEVEL.level_idc;
  std::string fmtp = asymmetry ? "level-asymmetry-allowed=1;" : "";
  return fmtp + "packetization-mode=1;profile-level-id=" + to_text(answer);
}

// `outcome` tells the results apart: no video section to send on, video but no usable payload, or
// a choice with its fields filled in. `offered` and `passed_over` are filled on failure too, so
// the caller can say why.
VideoNegotiation negotiate_video(std::string_view offer_sdp, std::span<const std::string_view> preference,
                                 SendCapabilities capabilities) {
  VideoNegotiation result;
  const ParsedOffer offer = parse_offer(offer_sdp);
  const MediaSection* video = nullptr;
  for (std::size_t i = 0; i < offer.sections.size(); ++i) {
    const MediaSection& section = offer.sections[i];
    // Port 0 marks a section the offerer has switched off.
    if (section.media != "video" || !section.port_valid || section.port == 0) continue;
    // The section's own direction wins over the session's. If neither is given the text is empty
    // and passes the test below, as SDP's default is sendrecv.
    const std::string& direction = section.direction.empty() ? offer.session_direction : section.direction;
    // The viewer's "recvonly" (or "sendrecv") is what lets us send.
    if (direction == "sendonly" || direction == "inactive") continue;
    video = &section;
    // Counts sections of every kind: with audio first and video second it is 1. complete_answer
    // uses it to find the same section in the answer.
    result.media_index = static_cast<int>(i);
    break;
  }
  if (!video) return result;

  // Built before the choice, so it is there for the log even if no payload fits.
  for (const auto& p : video->payloads) {
    if (is_helper_encoding(p.encoding)) continue;
    if (!result.offered.empty()) result.offered += ", ";
    result.offered += describe(p);
  }

  // Points into `offer`, which lives until this function returns; the result gets copies.
  const OfferedPayload* chosen = nullptr;
  std::string family;
  for (std::string_view wanted : preference) {
    if (wanted == "H264") {
      // Every payload is looked at, so that the record says why each one
      // that did not fit was passed over.
      const OfferedPayload* baseline = nullptr;
      // Ranking: the first usable 4:4:4 payload, then the first Constrained Baseline, then the
      // first plain Baseline. The m= line's order decides only within a rank.
      const OfferedPayload* full = nullptr;
      for (const auto& p : video->payloads) {
        if (p.encoding != "H264") continue;
        std::string why;
        // Failing this test records no reason; the payload still gets the ordinary test below,
        // which supplies one.
        if (capabilities.h264_full_chroma && h264_payload_usable(p, nullptr, true)) {
          if (!full) full = &p;
          continue;
        }
        if (!h264_payload_usable(p, &why)) {
          result.passed_over.push_back("H264 PT " + std::to_string(p.payload_type) + ": " + why);
          continue;
        }
        bool valid = false;
        const bool constrained = h264_profile(offered_profile_level_id(p, &valid)) == H264Profile::constrained_baseline;
        if (constrained && !chosen) chosen = &p;
        if (!constrained && !baseline) baseline = &p;
      }
      // With PT 102 as 42001f and PT 125 as 42e01f, both otherwise usable, 125 is already chosen
      // although it comes later. 102 would be taken only if no constrained payload fitted.
      if (!chosen) chosen = baseline;
      if (full) {
        chosen = full;
        result.full_chroma = true;
      }
    } else if (wanted == "VP8") {
      for (const auto& p : video->payloads) {
        if (p.encoding != "VP8") continue;
        if (p.clock_rate != 90000) {
          result.passed_over.push_back("VP8 PT " + std::to_string(p.payload_type) + ": clock rate " +
                                       std::to_string(p.clock_rate));
          continue;
        }
        chosen = &p;
        break;
      }
    } else {
      // A family this function cannot judge is passed by without a record.
      continue;
    }
    // The first family with a usable payload ends the search. Families after it are not examined,
    // so `passed_over` holds reasons only from those tried up to here.
    if (chosen) {
      family = std::string(wanted);
      break;
    }
  }
  if (!chosen) {
    result.outcome = VideoNegotiation::Outcome::no_usable_codec;
    return result;
  }
  result.outcome = VideoNegotiation::Outcome::send;
  result.codec = family;
  result.payload_type = chosen->payload_type;
  result.offered_fmtp = chosen->fmtp;
  // Stays empty for VP8, which makes complete_answer leave the fmtp lines alone.
  if (family == "H264") result.answer_fmtp = h264_answer_fmtp(*chosen);
  const auto& twcc = video->transport_cc_payloads;
  // Needs both halves: the header extension on the section and the feedback line for this very
  // payload. With only one of them the id stays unset.
  if (video->transport_cc_extension != 0 && std::find(twcc.begin(), twcc.end(), chosen->payload_type) != twcc.end()) {
    result.transport_cc_extension = video->transport_cc_extension;
  }
  // Depends on the section alone, as this extension needs no feedback line.
  result.playout_delay_extension = video->playout_delay_extension;
  return result;
}

}  // namespace live::webrtc
