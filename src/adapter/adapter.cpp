// The sender factory.
#include "adapter/adapter.h"

#include "adapter/internal.h"

namespace adapter {

base::Result<std::unique_ptr<ChannelSender>> NewSender(std::string_view channelType,
                                                       const SMTPSettings& smtpCfg) {
  if (const Kind* kind = findWebhookKind(channelType))
    return std::make_unique<WebhookSender>(*kind);
  if (channelType == "email") return NewEmailSender(smtpCfg);
  return base::Fail("unknown channel type: " + std::string(channelType));
}

std::unique_ptr<EmailSender> NewEmailSender(SMTPSettings cfg) {
  return std::make_unique<EmailSender>(std::move(cfg));
}

}  // namespace adapter
