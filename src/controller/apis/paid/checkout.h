#pragma once

#include <cstdint>
#include <string>

namespace dravo::router {
class Context;
}

// The start of a payment at one of the gateways, for whatever is being paid (an order of the
// catalogue, a sale of a paid share): the difference travels as the addresses and messages below.
namespace dravo::controller::apis::paid {

// Where each gateway reports the payment (paths below the site base) and where the payer is sent
// back to afterwards.
struct PayAddresses {
  const char* alipay_notify;
  const char* wechat_notify;
  const char* epay_notify;
  std::string return_path;
};

struct Payment {
  std::string subject, sn, paytype;
  int64_t cents = 0;
  std::string epay_channel;    // "alipay", "wxpay" or "qqpay"
  const char* wechat_failure;  // the reply when WeChat Pay fails
  PayAddresses addresses;
};

// Starts `p` at the gateway of its payment method and answers the gateway's result: the page
// payment address, a payment QR image with the trade number, or the epay answer. Throws
// utils::HttpError with the refusal ("调用支付接口出错", the WeChat Pay failure, "支付接口错误",
// the epay gateway's own message, "支付方式错误" for an unknown method).
void StartPayment(router::Context& c, const Payment& p);

// The epay channel of a payment method word; "alipay" for anything but the WeChat and QQ words.
std::string EpayChannel(const std::string& paytype);

}  // namespace dravo::controller::apis::paid
