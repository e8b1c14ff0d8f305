# RFC 6570 URI templates: parse, expand and match.
tarnwell_add_fuzzer(fuzz_uri_template SOURCES targets/uri_template_fuzz.cc LIBS tarnwell_uritemplate)
