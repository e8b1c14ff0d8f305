# Audit log files read back by `tarnwell audit verify` (anyone who can write
# the file shapes what it reads), and the trace context agents put in _meta.
tarnwell_add_fuzzer(fuzz_audit_chain SOURCES targets/audit_chain_fuzz.cc LIBS tarnwell_log)
tarnwell_add_fuzzer(fuzz_trace_context SOURCES targets/trace_context_fuzz.cc LIBS tarnwell_mcp)
