# Agent authentication: JWS compact tokens and JWK Sets, both read from
# whoever connects (tokens) or from a URL (key sets).
tarnwell_add_fuzzer(fuzz_jwt SOURCES targets/jwt_fuzz.cc LIBS tarnwell_auth)
tarnwell_add_fuzzer(fuzz_jwks SOURCES targets/jwks_fuzz.cc LIBS tarnwell_auth)
