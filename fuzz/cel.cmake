# CEL: compiling rule expressions, and evaluating them against request values
# under the evaluation limits.
tarnwell_add_fuzzer(fuzz_cel_compile SOURCES targets/cel_compile_fuzz.cc LIBS tarnwell_cel)
tarnwell_add_fuzzer(fuzz_cel_eval SOURCES targets/cel_eval_fuzz.cc LIBS tarnwell_cel)
# The parsers behind path.clean, url(), ip() and cidr().
tarnwell_add_fuzzer(fuzz_netaddr SOURCES targets/netaddr_fuzz.cc LIBS tarnwell_cel)
