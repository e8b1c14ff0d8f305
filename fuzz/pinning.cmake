# Pin files: read back from a directory that other programs (and people)
# may write to.
tarnwell_add_fuzzer(fuzz_pin_file SOURCES targets/pin_file_fuzz.cc LIBS tarnwell_pinning)
