# JSON-RPC messages and the MCP records decoded from them.
tarnwell_add_fuzzer(fuzz_jsonrpc SOURCES targets/jsonrpc_fuzz.cc LIBS tarnwell_mcp)
