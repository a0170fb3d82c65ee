// How a delivery is described, wherever it starts.
#include "engine/internal.h"

namespace engine::internal {

DeliveryJob NewDeliveryJob(std::string_view source, std::string_view event, int64_t channel_id,
                           std::string type, const std::optional<std::string>& config,
                           std::string content) {
  DeliveryJob job;
  job.channel_id = channel_id;
  job.type = std::move(type);
  job.config = config.value_or("");
  job.title = std::string(source) + ": " + std::string(event);
  job.content = std::move(content);
  return job;
}

}  // namespace engine::internal
