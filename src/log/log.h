// The application and audit logs: everything a caller of the log module needs.
//
//   log::GetLogger / log::GetAuditLogger   build the product's two loggers
//   log::SessionLogger                     what components log through
//   log::Logger                            the plain logger inside it
//   log::Str, Int, Float, Bool, Err, Json  record fields
//   log::ZapLogWriter                      diagnostic text -> error records
//
// Thread-safety: see the individual headers; every logger is safe to share.
#pragma once

#include "log/field.h"
#include "log/level.h"
#include "log/logger.h"
#include "log/session_logger.h"
#include "log/sink.h"
