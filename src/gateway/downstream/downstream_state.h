// The state of a downstream server's connection, as the client manager
// reports it to an observer (the gateway's metrics and /readyz).
#pragma once

#include <string_view>

namespace tarnwell::gateway {

enum class DownstreamState {
  kInitializing,  // its first handshake and discovery have not finished
  kReady,         // connected and discovered (a pass-through server: checked)
  kRestarting,    // lost its connection or child; being reconnected
  kStopped,       // given up on after failing too often
  kFailed,        // its first initialization failed; it is left out
};

inline std::string_view DownstreamStateName(DownstreamState state) {
  switch (state) {
    case DownstreamState::kInitializing:
      return "initializing";
    case DownstreamState::kReady:
      return "ready";
    case DownstreamState::kRestarting:
      return "restarting";
    case DownstreamState::kStopped:
      return "stopped";
    case DownstreamState::kFailed:
      return "failed";
  }
  return "unknown";
}

}  // namespace tarnwell::gateway
