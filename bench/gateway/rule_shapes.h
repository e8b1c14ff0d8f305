// Ten request-rule shapes seen in real rule files, shared by the gateway
// benchmarks. None of them matches the benchmarks' calls, so every rule is
// evaluated to the end.
#pragma once

namespace tarnwell::gateway::bench {

inline constexpr const char* kRuleShapes[] = {
    "request.params.name == 'filesystem__delete_file'",
    "request.params.arguments != null && has(request.params.arguments, 'path') && "
    "string(request.params.arguments.path).contains('/.ssh')",
    "get(request.params.arguments, 'recursive', false) == true",
    "request.params.name.startsWith('shell__') || request.params.name.startsWith('exec__')",
    "has(request.params.arguments.options) && request.params.arguments.options.mode == '0777'",
    "request.params.arguments.path.matches('^/(etc|root|var/lib)/')",
    "has(request.params.arguments.options) && "
    "request.params.arguments.options.tags.exists(t, t == 'production')",
    "get(request.params.arguments.options, 'limits', {}).size() > 5",
    "request.params.name in ['filesystem__move_file', 'filesystem__chmod', 'git__push']",
    "has(request.params.arguments.options) && request.params.arguments.options.limits.max_bytes > 1e9",
};

}  // namespace tarnwell::gateway::bench
