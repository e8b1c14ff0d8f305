// The ingest settings the build was configured with.
#include "metrics/collector.h"
#include "metrics_build_settings.h"

namespace tarnwell::metrics {

std::string_view BuildSettings::Dataset() { return generated::kDataset; }
std::string_view BuildSettings::ApiToken() { return generated::kApiToken; }
std::string_view BuildSettings::IngestBaseUrl() { return generated::kIngestBaseUrl; }

}  // namespace tarnwell::metrics
