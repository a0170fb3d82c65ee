// The sender factory.
#include "adapter/adapter.h"

namespace adapter {

base::Result<std::unique_ptr<ChannelSender>> NewSender(std::string_view channelType,
                                                       const SMTPSettings& smtpCfg) {
  if (channelType == "dingtalk") return std::make_unique<DingTalkSender>();
  if (channelType == "wecom") return std::make_unique<WeComSender>();
  if (channelType == "bark") return std::make_unique<BarkSender>();
  if (channelType == "email") return NewEmailSender(smtpCfg);
  return base::Fail("unknown channel type: " + std::string(channelType));
}

std::unique_ptr<EmailSender> NewEmailSender(SMTPSettings cfg) {
  return std::make_unique<EmailSender>(std::move(cfg));
}

}  // namespace adapter
