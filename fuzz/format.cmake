# Text forms of values (%v, %q, floats, durations).
tarnwell_add_fuzzer(fuzz_format SOURCES targets/format_fuzz.cc LIBS tarnwell_base)
