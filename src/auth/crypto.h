// Small OpenSSL helpers shared by the auth layer: base64url, SHA-256 and a
// constant-time comparison.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::auth {

// Decodes unpadded base64url (RFC 7515 section 2); nullopt for padding, any
// character outside the alphabet, a length of 1 mod 4, or non-zero bits left
// over in the last character (so that one value has exactly one encoding).
std::optional<std::string> Base64UrlDecode(std::string_view text);
// Unpadded base64url.
std::string Base64UrlEncode(std::string_view bytes);

// The 32-byte SHA-256 digest of data.
std::string Sha256(std::string_view data);
// Lower-case hex of bytes.
std::string HexEncode(std::string_view bytes);
// Bytes of lower- or upper-case hex; nullopt for an odd length or a non-hex character.
std::optional<std::string> HexDecode(std::string_view hex);

// Whether a and b hold the same bytes, in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tarnwell::auth
