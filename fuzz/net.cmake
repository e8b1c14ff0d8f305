# Network parsers: the event-stream parser, the HTTP server's request
# handling, and the HTTP client's response, URL, proxy and origin parsing.
tarnwell_add_fuzzer(fuzz_sse SOURCES targets/sse_fuzz.cc LIBS tarnwell_net)
tarnwell_add_fuzzer(fuzz_http_server SOURCES targets/http_server_fuzz.cc LIBS tarnwell_net)
tarnwell_add_fuzzer(fuzz_http_client SOURCES targets/http_client_fuzz.cc LIBS tarnwell_net)
