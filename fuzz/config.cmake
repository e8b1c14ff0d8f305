# Configuration and rule-file YAML, read from text.
tarnwell_add_fuzzer(fuzz_config_yaml SOURCES targets/config_yaml_fuzz.cc LIBS tarnwell_config)
tarnwell_add_fuzzer(fuzz_rules_yaml SOURCES targets/rules_yaml_fuzz.cc LIBS tarnwell_config)
# Rule test case files (tarnwell check --cases).
tarnwell_add_fuzzer(fuzz_rule_cases SOURCES targets/rule_cases_fuzz.cc LIBS tarnwell_config)
