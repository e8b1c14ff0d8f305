// Fuzzes JWT verification with arbitrary token text against a fixed key set
// holding one key of every supported type.
//
// Properties checked: nothing is accepted (no input can carry a valid
// signature of these keys' owners); every refusal has one of the two token
// kinds; no error text repeats a piece of the token (an error may reach a
// log, and a token is a credential).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/jwk.h"
#include "auth/jwt.h"
#include "fuzz_util.h"

namespace {

namespace auth = tarnwell::auth;
using tarnwell::fuzz::Check;

// Public keys only (from the jose fixture of the unit tests).
constexpr char kJwks[] = R"({"keys":[
{"kty":"EC","crv":"P-256","kid":"ec-1","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"},
{"kty":"OKP","crv":"Ed25519","kid":"ed-1","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"},
{"kty":"RSA","kid":"rsa-1","e":"AQAB","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"}
]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto keys = auth::ParseJwks(kJwks);
  Check(keys.ok(), "the fixed key set parses");
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auth::JwtPolicy policy;
  policy.audiences = {"https://gateway.test/mcp"};
  auto r = auth::VerifyJwt(token, **keys, policy, std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  Check(!r.ok(), "no token is accepted");
  Check(r.error().Is(auth::kInvalidToken) || r.error().Is(auth::kUnknownKeyId), "refusals have a token kind");
  const std::string& text = r.error().Text();
  // A window of the token that reads like the error's own words (the input
  // may contain "malformed payload") proves nothing; one with a digit, '-',
  // '_' or a capital after a small letter is token material.
  auto token_like = [](std::string_view w) {
    for (size_t i = 0; i < w.size(); ++i) {
      const char ch = w[i];
      if ((ch >= '0' && ch <= '9') || ch == '-' || ch == '_') return true;
      if (i > 0 && ch >= 'A' && ch <= 'Z' && w[i - 1] >= 'a' && w[i - 1] <= 'z') return true;
    }
    return false;
  };
  for (size_t start = 0; start + 12 <= token.size(); start += 4) {
    const std::string_view window = token.substr(start, 12);
    if (!token_like(window)) continue;
    Check(text.find(window) == std::string::npos, "no piece of the token in the error");
  }
  (void)auth::LooksLikeJwt(token);
  return 0;
}
