// Owner of the precompiled header shared by the libraries and programs that
// have none of their own (see tarnwell_apply_pch in the top-level
// CMakeLists.txt); it compiles nothing itself.
