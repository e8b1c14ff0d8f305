// Owner of the precompiled header shared by the test executables that have
// none of their own (see tarnwell_apply_pch in the top-level CMakeLists.txt);
// it compiles nothing itself.
